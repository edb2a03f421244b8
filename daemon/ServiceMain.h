#pragma once
// ServiceMain: the one service object of agent-daemon. A one-second
// fixed-rate timer drives the registration: health check of the local web
// server until it answers 200, then registration with the probe aggregator
// (retried after the configured interval), then publication of the
// registration record in the shared-memory block. Destroying it clears the
// registered flag and removes the block.

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>

#include "common/AgentMetadata.h"
#include "common/VornLog.h"
#include "common/ZShmReadWrite.h"
#include "daemon/DaemonConfig.h"

class RegisterCommand;

class ServiceMain {
public:
    enum eState { HealthCheck = 0, Register = 1, WaitRetry = 2, Registered = 3 };

    // Basic credential of the registration request.
    static constexpr const wchar_t* kAuthorization = L"Authorization: Basic tL8vKq2NwZr5XpYc3HdM7sJf0GbQe9UaVn4Wio1=";

    // Creates the instance (which creates and zeroes the block and arms the
    // first tick). A failure throws and leaves the previous instance pointer.
    static void initialize(boost::asio::io_context& ioService, const DaemonConfig& config, const VornLog& log);
    static ServiceMain* instance();
    static void free();

    // One tick of the registration state machine, then the timer is re-armed
    // one second after the previous expiry.
    void onTimer();

    boost::asio::io_context& ioService() { return _ioService; }
    int state() const { return _state; }

    ~ServiceMain();

private:
    ServiceMain(boost::asio::io_context& ioService, const DaemonConfig& config, const VornLog& log);
    ServiceMain(const ServiceMain&) = delete;
    ServiceMain& operator=(const ServiceMain&) = delete;

    void healthCheck();
    void sendRegisterCommand();
    void publishRegistration(const RegisterCommand& command);
    void armTimer();
    unsigned char* block();

    boost::asio::io_context& _ioService;
    // Steady clock: a step of the wall clock neither stalls nor bursts ticks.
    boost::asio::steady_timer _timer;
    DaemonConfig _config;
    VornLog _log;
    std::uint64_t _retries;
    ZShmReadWrite _shm;
    AgentMetadata _metadata;
    std::int32_t _state;

    static ServiceMain* _instance;
};

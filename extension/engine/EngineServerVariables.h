#pragma once

#include <string>

#include "extension/url/IServerVariables.h"

// The current request's server variables as the engine gives them: through the
// server interface's environment lookup when it has one, otherwise (the
// built-in web server has none) from the request's $_SERVER array as the
// server interface filled it. Values end at their first NUL byte.
class EngineServerVariables : public IServerVariables {
public:
    // The process's one instance; the URL manager reads through it.
    static const EngineServerVariables& instance();

    bool lookup(const std::string& name, std::string& value) const override;

    // Request end (module deactivation), where look-ups build $_SERVER (no
    // environment look-up) and it was built: each of its values that is a
    // string of the server's own, kept across requests (the built-in web
    // server's request URI), is replaced by a copy of the same bytes in the
    // request's memory, and the array's reference to the server's string is
    // given back. The engine's quick shutdown drops the array without giving
    // its references back, and the server would keep its copy of every URI
    // for its whole life. Nothing is replaced when the copies could take the
    // request past its memory limit.
    static void requestEnds();
};

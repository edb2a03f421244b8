"""End-to-end tests of the real agent-daemon program.

Usage: daemon_e2e.py <path to agent-daemon> <case>

Each case starts the program against the local stand-in (standin.py), checks
what it sends, logs and writes into the registration block, and always kills
what it started and removes its temporary folder. Cases that touch the block
"QX_PHPAgent" run under one CTest resource lock.
"""

import json
import mmap
import os
import re
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from standin import HEALTH_PATH, LOOP_PATH, REGISTER_PATH, StandIn, closed_port  # noqa: E402

BLOCK = "/dev/shm/QX_PHPAgent"
BLOCK_SIZE = 392
AUTHORIZATION = "Basic tL8vKq2NwZr5XpYc3HdM7sJf0GbQe9UaVn4Wio1="
DOCUMENT_KEYS = [
    "infoType", "genericStringAttributes", "genericNumericAttributes", "flags",
    "componentID", "name", "host", "port", "protocol", "type", "lanID",
    "systemDescription", "installDir", "technologyType", "componentVersion",
    "uptime", "logFiles", "jvmDescription", "mode", "pointsFile",
    "propertyFiles", "properties",
]

DAEMON = None


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def wait_for(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.02)
    raise Failure("timed out after %.1f s waiting for %s" % (timeout, what))


def read_block():
    try:
        with open(BLOCK, "rb") as f:
            return f.read()
    except (FileNotFoundError, IsADirectoryError):
        return None


def remove_block():
    if os.path.isdir(BLOCK):
        os.rmdir(BLOCK)
    elif os.path.exists(BLOCK):
        os.unlink(BLOCK)


def slot(data, offset):
    raw = data[offset:offset + 128]
    text = raw.split(b"\0", 1)[0]
    check(all(b == 0 for b in raw[len(text):]), "slot at %d not NUL-filled after its text" % offset)
    return text.decode("utf-8")


class Daemon:
    """One install folder with its configuration and one run of the program."""

    def __init__(self, settings, folder_name="install", config_text=None):
        self.root = tempfile.mkdtemp(prefix="qx-daemon-e2e-%d-" % os.getpid())
        self.install = os.path.join(self.root, folder_name)
        os.makedirs(os.path.join(self.install, "etc"))
        self.log_path = os.path.join(self.install, "daemon.log")
        if config_text is None:
            lines = ["[daemon]", "log_file = $(INSTALL_DIR)/daemon.log", "log_level = 4"]
            lines += ["%s = %s" % kv for kv in settings.items()]
            config_text = "\n".join(lines) + "\n"
        with open(os.path.join(self.install, "etc", "qx-daemon.ini"), "w", encoding="utf-8") as f:
            f.write(config_text)
        self.proc = None

    def start(self):
        self.out = open(os.path.join(self.root, "stdout"), "wb")
        self.err = open(os.path.join(self.root, "stderr"), "wb")
        self.proc = subprocess.Popen([DAEMON, "--path", self.install], cwd=self.install,
                                     stdout=self.out, stderr=self.err)
        return self

    def log(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except FileNotFoundError:
            return ""

    def wait_log(self, text, timeout, count=1):
        return wait_for(lambda: self.log().count(text) >= count, timeout, repr(text))

    def stop(self, sig=signal.SIGTERM, timeout=3.0):
        self.proc.send_signal(sig)
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise Failure("daemon did not exit within %.1f s of signal %d" % (timeout, sig))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for f in (getattr(self, "out", None), getattr(self, "err", None)):
            if f:
                f.close()
        shutil.rmtree(self.root, ignore_errors=True)
        remove_block()
        return False


def run(args, timeout=5):
    return subprocess.run([DAEMON] + args, capture_output=True, timeout=timeout)


def usage_text():
    return run([]).stdout


# ---------------------------------------------------------------- cases


def case_command_line():
    r = run(["--version"])
    check(r.returncode == 0 and r.stdout == b"QX PHP Agent Daemon Build: 336\n", "version: %r" % (r,))

    r = run([])
    check(r.returncode == 1, "no arguments: status %d" % r.returncode)
    for option, text in (("--help", "produce help message"), ("--path", "path to the installation folder"),
                         ("--version", "print version and exit")):
        check(option.encode() in r.stdout and text.encode() in r.stdout, "usage lacks %s" % option)
    usage = r.stdout

    r = run(["--help", "--version", "--path", "/nonexistent"])
    check(r.returncode == 0 and r.stdout == usage, "help wins: %r" % (r,))

    r = run(["--bogus", "--path", "/nonexistent"])
    check(r.returncode == 1 and r.stdout == usage, "unknown option: %r" % (r,))
    check(b"bogus" in r.stderr, "unknown option not reported: %r" % r.stderr)

    r = run(["--path"])
    check(r.returncode == 1 and r.stdout == usage and r.stderr, "missing value: %r" % (r,))

    # The parser reports the repetition; the first value, stored before the
    # error, is the one used.
    r = run(["--path", "/nonexistent-a", "--path", "/nonexistent-b"])
    check(r.returncode == 2 and b"'--path' cannot be specified more than once" in r.stderr
          and b"/nonexistent-a/etc/qx-daemon.ini" in r.stderr, "repeated --path: %r" % (r,))
    check(read_block() is None, "a block was created")


def case_configuration_errors():
    root = tempfile.mkdtemp(prefix="qx-daemon-e2e-%d-" % os.getpid())
    try:
        r = run(["--path", root])
        expected = "ERROR:Unable to open configuration file: %s/etc/qx-daemon.ini. No such file\n" % root
        check(r.returncode == 2 and r.stderr == expected.encode() and r.stdout == usage_text(),
              "missing file: %r" % (r,))

        os.makedirs(os.path.join(root, "etc"))
        ini = os.path.join(root, "etc", "qx-daemon.ini")
        with open(ini, "w") as f:
            f.write("[daemon]\nlog_level = 4\nthis line has no equals sign\n")
        r = run(["--path", root])
        check(r.returncode == 2 and b"'=' character not found in line" in r.stderr
              and r.stderr.startswith(b"ERROR:"), "malformed: %r" % (r,))
        check(b"(3)" in r.stderr, "line number missing: %r" % r.stderr)

        with open(ini, "wb") as f:
            f.write(b"[daemon]\nprobe_name = caf\xe9\n")
        r = run(["--path", root])
        check(r.returncode == 2 and b"not valid UTF-8" in r.stderr, "Latin-1 file: %r" % (r,))

        # A folder name that is not UTF-8 cannot be passed on unchanged.
        r = run(["--path", os.fsencode(root) + b"/\xff"])
        check(r.returncode == 2 and b"not valid UTF-8" in r.stderr, "non-UTF-8 path: %r" % (r,))

        # A file there but unreadable is refused, not run on the defaults; a
        # FIFO must not hold start-up (run() gives up after 5 s).
        refused = "ERROR:Unable to open configuration file: %s. " % ini
        os.remove(ini)
        for kind, make, remove in (("directory", os.mkdir, os.rmdir), ("FIFO", os.mkfifo, os.remove),
                                   ("link to /dev/null", lambda p: os.symlink("/dev/null", p), os.remove)):
            make(ini)
            r = run(["--path", root])
            remove(ini)
            check(r.returncode == 2 and r.stderr == (refused + "Not a regular file\n").encode()
                  and r.stdout == usage_text(), "%s: %r" % (kind, r))
        with open(ini, "w") as f:
            f.write("[daemon]\n")
        os.chmod(ini, 0o600)
        os.chmod(root, 0o755)
        r = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", DAEMON, "--path", root],
                           capture_output=True, timeout=5)
        check(r.returncode == 2 and r.stderr == (refused + "Permission denied\n").encode(),
              "file of another user: %r" % (r,))
        check(read_block() is None, "a block was created")
    finally:
        shutil.rmtree(root, ignore_errors=True)


def case_startup_failures():
    with Daemon({}, config_text="[daemon]\nlog_file = $(INSTALL_DIR)/missing/daemon.log\n") as d:
        d.start()
        rc = d.proc.wait(5)
        err = open(os.path.join(d.root, "stderr"), "rb").read()
        check(rc == 3, "log open failure: status %d" % rc)
        check(re.search(rb"\[ERROR\] ERROR: Log open error: ", err), "stderr: %r" % err)
        check(read_block() is None, "block created although the log failed")

    # A FIFO at the log's path: nobody reads it, so it is no log.
    with Daemon({}) as d:
        os.mkfifo(d.log_path)
        d.start()
        rc = d.proc.wait(5)
        err = open(os.path.join(d.root, "stderr"), "rb").read()
        check(rc == 3, "FIFO as log: status %d" % rc)
        check(b"ERROR: Log open error: not a regular file" in err, "stderr: %r" % err)

    # Something that is not a shared-memory object holds the block's name.
    os.mkdir(BLOCK)
    with Daemon({"health_check_url": "http://127.0.0.1:%d/" % closed_port()}) as d:
        d.start()
        rc = d.proc.wait(5)
        check(rc == 3, "block creation failure: status %d" % rc)
        check("[ERROR] ERROR:" in d.log(), "not logged: %r" % d.log())


def registered_settings(standin, **extra):
    settings = {
        "health_check_url": standin.url(HEALTH_PATH),
        "register_url": standin.url(REGISTER_PATH),
        "retry_interval": "1",
        "probe_name": "$(MACHINENAME)-$(WEBSERVER_PORT)-probé",
    }
    settings.update(extra)
    return settings


def case_register_ok():
    with StandIn(health=("slow:2.5:500", "500", "500", "200"), register=("200",)) as s, \
            Daemon(registered_settings(s), folder_name="inställation ü") as d:
        d.start()
        d.wait_log("Service Started!", 3)
        block = read_block()
        check(block == bytes(BLOCK_SIZE), "block not all zero at start")
        check(stat.S_IMODE(os.stat(BLOCK).st_mode) == 0o644, "block mode %o" % os.stat(BLOCK).st_mode)

        wait_for(lambda: (read_block() or b"\0")[0] == 1, 8, "registered flag")
        block = read_block()
        gets, posts = s.of(HEALTH_PATH), s.of(REGISTER_PATH)
        check(len(gets) == 4 and all(r.method == "GET" for r in gets), "health checks: %d" % len(gets))
        check(len(posts) == 1 and posts[0].method == "POST", "registrations: %d" % len(posts))
        # Fixed rate: the ticks held up by the slow first check run at once,
        # then the schedule goes on at whole seconds after the first tick;
        # registration comes on the tick after the successful check.
        at = [r.when - gets[0].when for r in gets + posts]
        check(2.4 < at[1] < 2.9 and at[2] - at[1] < 0.3, "catch-up ticks at %r" % at)
        check(2.8 < at[3] < 3.3 and 3.8 < at[4] < 4.3, "schedule after catch-up %r" % at)

        headers = posts[0].headers
        names = [k.lower() for k, _ in headers]
        check(dict(headers).get("User-Agent") == "Vorn PHP Probe Agent", "user agent: %r" % headers)
        check(names.index("content-type") < names.index("authorization"), "header order: %r" % names)
        check(dict(headers)["Content-Type"] == "application/json", "content type")
        check(dict(headers)["Authorization"] == AUTHORIZATION, "credential")

        body = posts[0].body
        check(body.decode("utf-8") in d.log(), "sent body differs from the logged document")
        pairs = json.loads(body, object_pairs_hook=lambda p: p)
        check([k for k, _ in pairs] == DOCUMENT_KEYS, "document keys: %r" % [k for k, _ in pairs])
        doc = dict(pairs)
        for key, value in (("infoType", 1), ("flags", 0), ("port", 0), ("technologyType", 10)):
            check(re.search(rb'"%s":\s*%d,' % (key.encode(), value), body), "%s not an integer" % key)
        hostname = os.uname().nodename
        port = str(s.port)
        check(doc["name"] == "%s-%s-probé" % (hostname, port), "name: %r" % doc["name"])
        check(re.fullmatch(re.escape(doc["name"]) + r"\.\d+", doc["componentID"]), "componentID")
        check(doc["installDir"] == d.install, "installDir: %r" % doc["installDir"])
        check(doc["componentVersion"] == "0.1.336" and doc["mode"] == "Enterprise", "constants")
        check(doc["genericStringAttributes"] == [] and doc["genericNumericAttributes"] == [], "children")

        check(len(block) == BLOCK_SIZE and block[0] == 1 and block[1:4] == b"\0\0\0", "flag bytes")
        check(struct.unpack_from("<i", block, 4)[0] == 10, "technology type")
        check(slot(block, 8) == doc["name"], "probe name slot")
        check(slot(block, 136) == doc["host"], "host slot")
        check(slot(block, 264) == doc["componentID"], "component slot")
        for line in ("[SYSTEM] Successfully registered with ProbeAggregator",
                     "[DBG1] Loaded configuration file: " + d.install,
                     "[DBG1] Performing healthcheck with URL: %s ...done" % s.url(HEALTH_PATH)):
            check(line in d.log(), "log lacks %r" % line)

        # Each failed health check is logged on its own tick, and no
        # registration is attempted before the web server answers 200.
        check(d.log().count("[ERROR] Healthcheck failed. HTTP response code was: 500") == 3,
              "health-check failure lines")
        check(posts[0].when > gets[3].when, "registration before the web server was up")

        # A worker that still has the block mapped sees the flag cleared and
        # the texts kept.
        fd = os.open(BLOCK, os.O_RDONLY)
        try:
            mapped = mmap.mmap(fd, BLOCK_SIZE, mmap.MAP_SHARED, mmap.PROT_READ)
        finally:
            os.close(fd)
        try:
            check(d.stop() == 0, "status after SIGTERM")
            check(mapped[0] == 0 and mapped[1:] == block[1:], "mapped block after stop: %r" % mapped[:16])
        finally:
            mapped.close()
        check(read_block() is None, "block not removed")
        log = d.log()
        check("[DBG1] Going down" in log and "[DBG1] Marking registration false" in log, "shutdown log")


def case_retry_then_register():
    # A block of another size left by an earlier run, flagged as registered.
    with open(BLOCK, "wb") as f:
        f.write(b"\xff" * 4096)
    with StandIn(register=("500", "200")) as s, Daemon(registered_settings(s)) as d:
        d.start()
        d.wait_log("Service Started!", 3)
        check(read_block() == bytes(BLOCK_SIZE), "stale block not reset to 392 zero bytes")
        wait_for(lambda: (read_block() or b"\0")[0] == 1, 8, "registered flag")
        posts = s.of(REGISTER_PATH)
        check(len(posts) == 2, "attempts: %d" % len(posts))
        # retry_interval 1: the next attempt comes 1 + 2 ticks later.
        gap = posts[1].when - posts[0].when
        check(2.5 < gap < 3.5, "retry gap %.2f s" % gap)
        log = d.log()
        check("[ERROR] Failed to register. HTTP response code was: 500" in log, "failure line")
        check("[ERROR] Will retry in 1 seconds" in log, "retry line")
        ids = [json.loads(p.body)["componentID"] for p in posts]
        check(ids[0] != ids[1], "component id not renewed")
        check(slot(read_block(), 264) == ids[1], "block holds the accepted attempt")
        check(d.stop(signal.SIGINT) == 0, "status after SIGINT")
        check(read_block() is None, "block not removed")


def case_closed_ports():
    with Daemon({"health_check_url": "http://127.0.0.1:%d/" % closed_port(),
                 "register_url": "http://127.0.0.1:%d/" % closed_port()}) as d:
        d.start()
        d.wait_log("[ERROR] HTTP GET error: Couldn't connect to server", 4, count=2)
        check(read_block() == bytes(BLOCK_SIZE), "block changed without registration")
        check(d.stop() == 0, "status")
        check(read_block() is None, "block not removed")

    with StandIn() as s, Daemon({"health_check_url": s.url(HEALTH_PATH),
                                 "register_url": "http://127.0.0.1:%d/r" % closed_port(),
                                 "retry_interval": "60"}) as d:
        d.start()
        d.wait_log("[ERROR] Post error: Couldn't connect to server", 4)
        # Stopped while it waits to retry; its log is whole once it has ended.
        check(d.stop() == 0, "status")
        check("Will retry in" not in d.log(), "retry line after a transport failure")
        check(read_block() is None, "block not removed")
        check("[DBG1] Going down" in d.log(), "shutdown not logged")


def case_slow_answer():
    with StandIn(register=("slow:60",)) as s, Daemon(registered_settings(s)) as d:
        d.start()
        d.wait_log("Service Started!", 3)
        wait_for(lambda: s.of(REGISTER_PATH), 4, "registration attempt")
        started = s.of(REGISTER_PATH)[0].when
        # SIGTERM while the aggregator holds the request: the client's total
        # time-out ends the tick, and the daemon then stops in order.
        d.proc.send_signal(signal.SIGTERM)
        # The client's total time-out is 10 s; the aggregator would answer
        # after 60 s.
        try:
            rc = d.proc.wait(30)
        except subprocess.TimeoutExpired:
            raise Failure("a hung aggregator held the daemon past its time-out")
        elapsed = time.monotonic() - started
        check(rc == 0, "status %d" % rc)
        check(9.5 < elapsed < 30.0, "stopped %.2f s after the request began" % elapsed)
        log = d.log()
        check("[ERROR] Post error: Timeout was reached" in log, "time-out not logged")
        check(log.index("Timeout was reached") < log.index("[DBG1] Going down"), "order of shutdown")
        check(read_block() is None, "block not removed")
        check(len(s.of(REGISTER_PATH)) == 1, "attempts: %d" % len(s.of(REGISTER_PATH)))


def case_garbage_and_redirect_loop():
    with StandIn(register=("garbage", "redirect", "200")) as s, \
            Daemon(registered_settings(s, retry_interval="0")) as d:
        d.start()
        d.wait_log("Service Started!", 3)
        wait_for(lambda: (read_block() or b"\0")[0] == 1, 10, "registered flag")
        log = d.log()
        check(log.count("[ERROR] Post error:") == 2, "transport errors: %d" % log.count("[ERROR] Post error:"))
        check("Number of redirects hit maximum amount" in log, "redirect loop not cut")
        # garbage, the redirected attempt, then success; the loop is cut
        # after the client's five redirects
        check(len(s.of(REGISTER_PATH)) == 3, "requests: %d" % len(s.of(REGISTER_PATH)))
        check(len(s.of(LOOP_PATH)) == 5, "redirects followed: %d" % len(s.of(LOOP_PATH)))
        # retry_interval 0: after a failure on one tick the next attempt
        # comes two ticks later.
        at = [r.when for r in s.of(REGISTER_PATH)]
        gaps = [b - a for a, b in zip(at, at[1:])]
        check(all(1.6 < g < 2.4 for g in gaps), "attempt gaps %r" % gaps)
        check(d.stop() == 0, "status")


def case_https_self_signed():
    # Certificates are not checked: a web server and an aggregator with a
    # self-signed certificate are reached over https.
    with StandIn(tls=True) as s, Daemon({"health_check_url": s.url(HEALTH_PATH),
                                         "register_url": s.url(REGISTER_PATH)}) as d:
        check(s.url(HEALTH_PATH).startswith("https://"), "stand-in does not speak TLS")
        d.start()
        wait_for(lambda: (read_block() or b"\0")[0] == 1, 8, "registered flag")
        check("[DBG1] WebServer is up and running" in d.log(), "health check over https")
        check(len(s.of(REGISTER_PATH)) == 1, "registrations: %d" % len(s.of(REGISTER_PATH)))
        check(d.stop() == 0, "status")


CASES = {name[5:]: fn for name, fn in globals().items() if name.startswith("case_")}


def main():
    global DAEMON
    if len(sys.argv) != 3 or sys.argv[2] not in CASES:
        print("usage: daemon_e2e.py <agent-daemon> <%s>" % "|".join(CASES))
        return 2
    DAEMON = os.path.abspath(sys.argv[1])
    try:
        CASES[sys.argv[2]]()
    except Failure as e:
        print("FAILED:", e)
        return 1
    finally:
        remove_block()
    print("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""Tests of the stand-in aggregator's registration endpoint (--http-port).

Usage:
  standin_registration_test.py <aggregator script> <gen-py folder> http
  standin_registration_test.py <aggregator script> <gen-py folder> daemon <agent-daemon>

"http" posts to the endpoint directly: documents, other paths, bodies that are
not JSON, oversized and broken requests. "daemon" runs the real agent-daemon
against it (health check and registration both pointed at the aggregator) and
checks the registration line and the block "QX_PHPAgent". Everything started
is killed and every file made is removed, whatever the outcome.
"""

import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

PYTHON = "/usr/bin/python3"
REGISTER_PATH = "/commander/registrar/register"
BLOCK = "/dev/shm/QX_PHPAgent"
AUTHORIZATION = "Basic tL8vKq2NwZr5XpYc3HdM7sJf0GbQe9UaVn4Wio1="


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


class Aggregator:
    """The stand-in aggregator with its printed lines collected."""

    def __init__(self, script, gen_py, extra_args):
        self.lines = []
        self.cond = threading.Condition()
        self.proc = subprocess.Popen([PYTHON, script, "--gen-py", gen_py, "--port", "0"] + extra_args,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     start_new_session=True)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            try:
                record = json.loads(raw)
            except ValueError:
                record = {"unparsed": raw.decode("latin-1")}
            with self.cond:
                self.lines.append(record)
                self.cond.notify_all()

    def wait_for(self, predicate, timeout, what):
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                found = [r for r in self.lines if predicate(r)]
                if found:
                    return found[0]
                left = deadline - time.monotonic()
                if left <= 0:
                    raise Failure("timed out waiting for %s; lines: %r" % (what, self.lines))
                self.cond.wait(left)

    def take(self, predicate, timeout, what):
        """Waits for the first matching line and removes it from the list."""
        record = self.wait_for(predicate, timeout, what)
        with self.cond:
            self.lines.remove(record)
        return record

    def stop(self):
        """Stops the aggregator; every line it printed is in `lines` then."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(3)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.reader.join(5)
        self.proc.stdout.close()


def listening(aggregator):
    """The events and registration ports, from the first two lines."""
    first = aggregator.wait_for(lambda r: True, 10, "the first line")
    check(first.get("record") == "listening" and first.get("service") == "events",
          "the first line must name the event channel: %r" % first)
    second = aggregator.wait_for(lambda r: r.get("service") == "registration", 10, "the HTTP listening line")
    check(aggregator.lines.index(second) == 1 and second.get("record") == "listening"
          and second.get("port", 0) > 0, "second line: %r" % second)
    return first["port"], second["port"]


def request(port, method, path, body=None, headers=None):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    try:
        try:
            connection.request(method, path, body=body, headers=headers or {})
        except (BrokenPipeError, ConnectionResetError):
            # A server that refuses a body may answer and close before the
            # whole body is sent; its answer is still there to read.
            pass
        response = connection.getresponse()
        response.read()
        return response.status
    finally:
        connection.close()


def raw_exchange(port, data):
    """Sends bytes, half-closes, returns what comes back."""
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(data)
        s.shutdown(socket.SHUT_WR)
        answer = b""
        while True:
            chunk = s.recv(4096)
            if not chunk:
                return answer
            answer += chunk


def is_registration(record):
    return record.get("record") == "registration"


def is_http_error(record):
    return record.get("record") == "error" and record.get("service") == "registration"


def case_http(script, gen_py):
    # Without --http-port nothing but the event channel is served.
    plain = Aggregator(script, gen_py, [])
    try:
        first = plain.wait_for(lambda r: True, 10, "the first line")
        check(first.get("service") == "events", "first line: %r" % first)
    finally:
        plain.stop()
    check(len(plain.lines) == 1, "only the events line without --http-port: %r" % plain.lines)

    aggregator = Aggregator(script, gen_py, ["--http-port", "0"])
    try:
        _, port = listening(aggregator)

        document = {"infoType": 1, "componentID": "web1.PHP.1700000000", "name": "web1.PHP",
                    "genericStringAttributes": {}, "installDir": "/opt/qx caf\u00e9"}
        text = json.dumps(document, ensure_ascii=False).encode("utf-8")
        status = request(port, "POST", REGISTER_PATH, text,
                         {"Content-Type": "application/json", "Authorization": AUTHORIZATION})
        check(status == 200, "registration answered %d" % status)
        line = aggregator.take(is_registration, 5, "the registration line")
        check(line["method"] == "POST" and line["path"] == REGISTER_PATH, "line: %r" % line)
        check(line["body"] == document, "body: %r" % line["body"])
        check(list(line["body"]) == list(document), "members out of order: %r" % line["body"])
        check(line["headers"].get("Content-Type") == "application/json"
              and line["headers"].get("Authorization") == AUTHORIZATION
              and line["headers"].get("Content-Length") == str(len(text)), "headers: %r" % line["headers"])

        # Any path is accepted and named; a body that is not JSON comes as text.
        for body, expected in ((b"not json {", "not json {"), (b"[1, NaN]", "[1, NaN]"),
                               (b"\xff\xfe{}", "\\xff\\xfe{}"), (b"", "")):
            status = request(port, "POST", "/other/path?x=1", body)
            check(status == 200, "POST of %r answered %d" % (body, status))
            line = aggregator.take(is_registration, 5, "the line of %r" % body)
            check(line["path"] == "/other/path?x=1" and line["body"] == expected,
                  "body %r printed as %r" % (body, line["body"]))

        # A health check pointed here is answered without a line.
        check(request(port, "GET", "/") == 200, "GET not answered 200")
        check(request(port, "HEAD", "/anything") == 200, "HEAD not answered 200")

        # Oversized, badly sized and cut-short bodies are refused and reported;
        # the service goes on answering.
        check(request(port, "POST", "/big", b"x" * (1024 * 1024 + 1)) == 413, "oversized body not refused")
        line = aggregator.take(is_http_error, 5, "the oversized body's error")
        check(line["status"] == 413 and line["path"] == "/big", "error: %r" % line)

        answer = raw_exchange(port, b"POST /r HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n"
                                    b"Expect: 100-continue\r\n\r\n")
        check(answer.startswith(b"HTTP/1.1 413"), "huge Content-Length with Expect: %r" % answer[:40])
        aggregator.take(is_http_error, 5, "the huge length's error")

        for header in (b"Content-Length: -5", b"Content-Length: 12abc",
                       b"Content-Length: 3\r\nContent-Length: 4", b"Transfer-Encoding: chunked"):
            answer = raw_exchange(port, b"POST /r HTTP/1.1\r\n" + header + b"\r\n\r\nabc")
            check(answer.startswith(b"HTTP/1.1 400") or answer.startswith(b"HTTP/1.1 411"),
                  "%r answered %r" % (header, answer[:40]))
            aggregator.take(is_http_error, 5, "the error for %r" % header)

        check(raw_exchange(port, b"POST /r HTTP/1.1\r\nContent-Length: 50\r\n\r\nabc") == b"",
              "a cut-short body must not be answered")
        line = aggregator.take(is_http_error, 5, "the cut-short body's error")
        check("cut short" in line["message"], "error: %r" % line)
        raw_exchange(port, b"\x00\x01garbage\r\n\r\n")

        check(request(port, "POST", REGISTER_PATH, b"{}") == 200, "the service stopped answering")
        check(aggregator.take(is_registration, 5, "the last registration")["body"] == {}, "last body")
        check(not any(is_registration(r) for r in aggregator.lines), "stray lines: %r" % aggregator.lines)
        check(aggregator.proc.poll() is None, "the aggregator ended")
    finally:
        aggregator.stop()
    check(aggregator.proc.returncode == 0, "SIGTERM ended with status %r" % aggregator.proc.returncode)


def read_block():
    try:
        with open(BLOCK, "rb") as f:
            return f.read()
    except OSError:
        return None


def remove_block():
    try:
        os.unlink(BLOCK)
    except OSError:
        pass


def case_daemon(script, gen_py, daemon):
    root = tempfile.mkdtemp(prefix="qx-standin-registration-%d-" % os.getpid())
    aggregator = Aggregator(script, gen_py, ["--http-port", "0"])
    proc = None
    try:
        _, port = listening(aggregator)
        os.makedirs(os.path.join(root, "etc"))
        with open(os.path.join(root, "etc", "qx-daemon.ini"), "w") as f:
            f.write("[daemon]\nlog_file = $(INSTALL_DIR)/daemon.log\nlog_level = 3\nretry_interval = 0\n"
                    "probe_name = standin-test.PHP\n"
                    "register_url = http://127.0.0.1:%d%s\n"
                    "health_check_url = http://127.0.0.1:%d/\n" % (port, REGISTER_PATH, port))
        proc = subprocess.Popen([daemon, "--path", root], cwd=root,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        line = aggregator.wait_for(is_registration, 10, "the daemon's registration")
        check(line["method"] == "POST" and line["path"] == REGISTER_PATH, "line: %r" % line)
        check(line["headers"].get("Content-Type") == "application/json"
              and line["headers"].get("Authorization") == AUTHORIZATION, "headers: %r" % line["headers"])
        body = line["body"]
        check(isinstance(body, dict) and body.get("name") == "standin-test.PHP"
              and body.get("componentID", "").startswith("standin-test.PHP."), "body: %r" % body)

        deadline = time.monotonic() + 5
        block = read_block()
        while not (block and len(block) == 392 and block[0] == 1):
            check(time.monotonic() < deadline, "the block never read registered: %r" % (block[:8] if block else block))
            check(proc.poll() is None, "the daemon ended with status %r" % proc.returncode)
            time.sleep(0.05)
            block = read_block()
        component = block[264:392].split(b"\0", 1)[0].decode("utf-8")
        check(component == body["componentID"], "block holds %r, registration %r" % (component, body["componentID"]))

        proc.send_signal(signal.SIGTERM)
        check(proc.wait(5) == 0, "the daemon ended with status %r" % proc.returncode)
        check(read_block() is None, "the block outlived the daemon")
    finally:
        if proc and proc.poll() is None:
            proc.kill()
            proc.wait()
        aggregator.stop()
        remove_block()
        shutil.rmtree(root, ignore_errors=True)


def main(argv):
    if len(argv) < 4 or argv[3] not in ("http", "daemon") or (argv[3] == "daemon" and len(argv) != 5):
        print(__doc__, file=sys.stderr)
        return 2
    try:
        if argv[3] == "http":
            case_http(argv[1], argv[2])
        else:
            case_daemon(argv[1], argv[2], argv[4])
    except Failure as failure:
        print("FAIL:", failure, file=sys.stderr)
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

"""What a client reaches with the request path alone: thousands of distinct,
long paths to a front controller. The unique-URI limit must not switch
collection off for the paths already known, and a worker must not keep a
copy of every long path it saw, whether or not the script reads $_SERVER.
A target in absolute form is read as its path."""

import os
import socket
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qxharness  # noqa: E402

PATHS = 3000
PATH_BYTES = 8192
# What the probe may add to a worker's growth over all the requests (about
# 20 MB when every path was kept whole).
MAX_GROWTH_KB = 6 * 1024
# A front controller reads its path. `php -S` itself keeps some memory for
# each request whose $_SERVER is built (as the probe builds it too), so the
# growth is measured against the same server without the extension.
SCRIPT = "<?php echo $_SERVER['REQUEST_URI'] === '' ? '' : 'ok';"
# A script that never reads $_SERVER: `php -S` keeps a copy of the URI each
# time the array is built, so the probe must not build it.
SILENT_SCRIPT = "<?php echo 'ok';"


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS for %d" % pid)


class HostilePathsTest(unittest.TestCase):

    def growth_kb(self, site, paths=PATHS):
        for _ in range(20):
            self.assertEqual(200, site.request("/index.php")[0])
        before = rss_kb(site.server.pid)
        for i in range(paths):
            path = "/index.php/%d/" % i
            path += "x" * (PATH_BYTES - len(path))
            self.assertEqual(200, site.request(path)[0])
        return before, rss_kb(site.server.pid) - before

    def site(self, script, extension=True):
        site = qxharness.QuilletSite(log_level=1)
        self.addCleanup(site.close)
        site.write_script("index.php", script)
        if extension:
            site.start_aggregator()
            site.write_block()
            site.start_server()
            return site
        site.server_port = qxharness.free_port()
        site.server = subprocess.Popen(site.server_command(site.server_port, load_extension=False),
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                       start_new_session=True, cwd=site.root)
        self.assertTrue(qxharness.wait_for_port(site.server_port, 10, site.server))
        return site

    def probe_growth_kb(self, script, paths=PATHS):
        """What the extension adds to a worker's growth over `paths` distinct paths."""
        plain_before, plain_grown = self.growth_kb(self.site(script, extension=False), paths)
        site = self.site(script)
        before, grown = self.growth_kb(site, paths)
        print("worker RSS after %d paths of %d bytes: without the extension %d kB, grown by %d kB; "
              "with it %d kB, grown by %d kB" % (paths, PATH_BYTES, plain_before, plain_grown, before, grown))
        return site, grown - plain_grown

    def test_a_script_that_never_reads_its_server_variables_keeps_no_copy_of_its_paths(self):
        _, growth = self.probe_growth_kb(SILENT_SCRIPT, 1500)
        self.assertLess(growth, MAX_GROWTH_KB)

    def test_absolute_form_target_is_read_as_its_path(self):
        site = self.site("<?php echo $_SERVER['REQUEST_URI'];")
        with socket.create_connection(("127.0.0.1", site.server_port), timeout=qxharness.DEFAULT_TIMEOUT) as s:
            s.sendall(b"GET HTTP://other.example/index.php?absolute=1 HTTP/1.1\r\n"
                      b"Host: 127.0.0.1\r\nConnection: close\r\n\r\n")
            reply = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                reply += chunk
        # The server passes the raw target on.
        self.assertTrue(reply.endswith(b"\r\n\r\nHTTP://other.example/index.php?absolute=1"), reply)

        def mine(records):
            return [b for b in qxharness.blocks_from_records(records) if b.attribute("HTTP_query") == "absolute=1"]
        blocks = mine(site.wait_records(mine))
        self.assertTrue(blocks, site.diagnostics())
        self.assertEqual(["/index.php"] * 2,
                         [blocks[0].text(e["uriToken"]) for e in blocks[0].events if "uriToken" in e])

    def test_distinct_long_paths_neither_stop_collection_nor_grow_the_worker(self):
        site, growth = self.probe_growth_kb(SCRIPT)
        self.assertLess(growth, MAX_GROWTH_KB)

        # A known path is still collected, past the limit.
        self.assertEqual(200, site.request("/index.php?past-limit")[0])
        self.assertIsNotNone(site.wait_block("/index.php", "past-limit"), site.diagnostics())
        warning = "[WARNING] The URL table holds qx.max_uris = 1000 collapsed paths:"
        self.assertTrue(site.wait_log(warning), site.diagnostics())
        self.assertEqual(1, site.read_log().count(warning))

        def collected(blocks):
            return [b.text(e["uriToken"]) or "" for b in blocks for e in b.events if "uriToken" in e]

        # Every block, once the server has ended and the aggregator has read
        # all it received: 20 openings and ends before, one of each after.
        self.assertTrue(site.drain(), site.diagnostics())
        uris = collected(site.blocks())
        self.assertEqual(42, uris.count("/index.php"), site.diagnostics())
        self.assertLessEqual(max(len(u.encode()) for u in uris), 1024)
        self.assertLessEqual(len(set(uris)), 1001 + 1)


if __name__ == "__main__":
    unittest.main()

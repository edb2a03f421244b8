"""php-cgi loads the URL rules and matches them at every request, and any
client chooses the path: rules that took the C library's matcher seconds on
an 8 KiB path cost a request next to nothing, and a 1 MiB file of ordinary
rules loads whole and collapses the path well within a second."""

import os
import random
import re
import resource
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qxharness  # noqa: E402

HOSTILE_RULES = "[^/]+\\.php=/x.php\n/(.*)/edit=/*/edit\n(.*)(.*)(.*)x=/x\n(.*){300}x=/x\n"


def cgi_cpu(site, path):
    """The request's CPU time (the php-cgi process, user and system)."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    proc = site.run_cgi("index.php", path=path, timeout=30)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return proc, cpu


class UrlRuleCostTest(unittest.TestCase):

    def setUp(self):
        self.site = qxharness.QuilletSite(log_level=4)
        self.addCleanup(self.site.close)
        self.site.write_script("index.php", "<?php echo 'served';")
        self.site.start_aggregator()
        self.site.write_block()
        self.addCleanup(self.remove_semaphore)

    def remove_semaphore(self):
        try:
            os.unlink(qxharness.URL_SEMAPHORE_PATH)
        except FileNotFoundError:
            pass

    def least_cpu(self, path):
        """The least CPU time of three requests (a busy machine adds some)."""
        least = None
        for _ in range(3):
            proc, cpu = cgi_cpu(self.site, path)
            self.assertEqual(0, proc.returncode, proc.stderr)
            self.assertTrue(proc.stdout.endswith(b"served"), proc.stdout[-200:])
            least = cpu if least is None else min(least, cpu)
        return least

    def test_hostile_rules_on_hostile_paths_cost_little(self):
        for path in ("/" + "a" * 8000, "/" * 8000):
            self.site.write_url_regex("")
            plain = self.least_cpu(path)
            self.site.write_url_regex(HOSTILE_RULES)
            # The C library's matcher took 0.3 s to 37 s on these.
            self.assertLess(self.least_cpu(path), plain + 0.1, path[:20])
        self.assertNotIn("[WARNING]", self.site.read_log())

    def test_a_path_the_rules_could_cost_more_is_left_as_it_is(self):
        # Each rule whose text a path holds is run on it, while what the runs
        # may cost stays within the rules' budget: 1,000 such rules, and one
        # whose automaton needs a new state at every byte.
        rules = "".join("/s%d/(.*)y=/s%d\n" % (i, i) for i in range(1, 1001)) + "a([ab]{20})x=/ab\n"
        guards = "".join("/s%d/" % (i % 1000 + 1) for i in range(2000))[:8000]
        draw = random.Random(5)
        ab = "/" + "".join(draw.choice("ab") for _ in range(8000)) + "x"
        for path in (guards, ab):
            self.site.write_url_regex("")
            plain = self.least_cpu(path)
            self.site.write_url_regex(rules)
            self.assertLess(self.least_cpu(path), plain + 0.05, path[:20])
        log = self.site.read_log()
        self.assertIn("against the URL rules could take more than 18 ms; no rule is applied to it", log)
        self.assertIsNone(re.search(r"collapsed path: (/s[0-9]+|/ab)\n", log), "a long path was collapsed")
        # A short path is matched as before.
        self.assertEqual(0, self.site.run_cgi("index.php", path="/s7/ay", timeout=30).returncode)
        self.assertIsNotNone(re.search(r"collapsed path: /s7\n", self.site.read_log()))

    def collapsed(self, log, path):
        """The collapsed path the log gives the request for `path`."""
        found = re.findall(r"URL is: \S*?%s \. collapsed path: (\S*)\n" % re.escape(path), log)
        self.assertTrue(found, path[:40])
        return found[-1]

    def test_hostile_files_cost_a_bounded_load(self):
        # Rules the budget refuses, rules RE2 takes long to compile or keeps
        # large, and the costliest file found for memory (large kept rules,
        # then the filter filled): loading any of them costs a request a
        # bounded time and memory, writes nothing to standard error and a
        # bounded log.
        draw = random.Random(7)
        letters = "abcdefghijklmnopqrstuvwxyz"
        files = {
            "refused by the budget": "[^a]{999}=x\n" * 1000,
            "nested optional pieces": "a{0,1000}" * 32 + "=x\n",
            "long anchors": ("^" * 65000 + "=x\n") * 16,
            "kept rules and filter filled": ("k" * 16000 + "=x\n") * 3 + "".join(
                "".join(draw.choice(letters) for _ in range(64)) + "=/f\n" for _ in range(3600)),
        }
        self.site.write_url_regex("")
        plain = self.least_cpu("/item/42")
        plain_peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
        for name, text in files.items():
            self.site.write_url_regex(text)
            size = len(self.site.read_log())
            proc, cpu = cgi_cpu(self.site, "/item/42")
            self.assertEqual(b"", proc.stderr, name)
            self.assertLess(cpu, plain + 1.0, name)
            peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
            self.assertLess(peak - plain_peak, 40 * 1024, name)
            written = self.site.read_log()[size:]
            self.assertLess(len(written), 16 * 1024, name)
            self.assertLess(max(len(line) for line in written.splitlines()), 2048, name)
        self.assertIn("... (cut; 65000 bytes in all)", self.site.read_log())

    def test_a_path_gets_one_name_in_fresh_and_warm_workers(self):
        # A rule whose run on this path nearly takes the budget: the verdict
        # is the same in php-cgi, in a fresh php -S worker and in one that
        # already ran the rule.
        self.site.write_url_regex("/item/[0-9]+/?(%s)?=/item/{id}\n" % ("q" * 980))
        path = "/item/42/" + "a" * 327
        self.assertEqual(0, self.site.run_cgi("index.php", path=path, timeout=30).returncode)
        fresh = self.collapsed(self.site.read_log(), path)
        self.site.start_server()
        for uri in ("/item/7/", path):
            self.assertEqual(200, self.site.request(uri)[0])
        self.assertTrue(self.site.wait_log("%s . collapsed path:" % path))
        self.assertEqual(fresh, self.collapsed(self.site.read_log(), path))

    def test_a_large_file_of_ordinary_rules_loads_whole(self):
        lines = ["/nomatch%05d/[0-9]+=/x%d" % (i, i) for i in range(1, 20001)]
        self.site.write_url_regex("\n".join(lines) + "\n/item/[0-9]+=/item/{id}\n")
        proc, cpu = cgi_cpu(self.site, "/item/42")
        self.assertEqual(0, proc.returncode, proc.stderr)
        self.assertLess(cpu, 1.0)
        log = self.site.read_log()
        self.assertIn("collapsed path: /item/{id}", log)
        self.assertNotIn("[WARNING]", log)


if __name__ == "__main__":
    qxharness.run_tests()

"""agent-daemon stopped removes the registration block; started again it makes
a new one. Workers that had opened the old block notice at their next request
that it is gone, collect nothing while no block exists, and collect again once
the new one says registered, without a restart of the web server."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qxharness  # noqa: E402

WORKERS = 2


class RegistrationBlockReplacedTest(unittest.TestCase):

    def setUp(self):
        self.site = qxharness.QuilletSite()
        self.addCleanup(self.site.close)
        self.site.write_script("pid.php", "<?php echo getmypid();")
        self.site.start_aggregator()

    def request(self):
        """One request with a query of its own; returns the query and the
        worker's pid."""
        self.marks += 1
        query = "n=%d" % self.marks
        status, body, _ = self.site.request("/pid.php?" + query)
        self.assertEqual(200, status, self.site.diagnostics())
        return query, body.strip()

    def serve_each_worker(self, limit=80):
        """Requests until every worker answered; returns their queries."""
        pids = set()
        made = []
        while len(pids) < WORKERS and len(made) < limit:
            query, pid = self.request()
            pids.add(pid)
            made.append(query)
        self.assertEqual(WORKERS, len(pids), self.site.diagnostics())
        return made

    def assert_collected(self, made):
        blocks = self.site.wait_blocks_of([("/pid.php", q) for q in made])
        self.assertNotIn(None, blocks, self.site.diagnostics())
        self.collected += made

    def serve_uncollected(self):
        """Four requests that must not be reported (checked at the end)."""
        for _ in range(4):
            self.request()

    def assert_only_collected_were_sent(self):
        """Once the server has ended and the aggregator read all it received:
        a block for each collected request, none for the others."""
        self.assertTrue(self.site.drain(), self.site.diagnostics())
        sent = [qxharness.fragment_request(b) for b in self.site.blocks()]
        self.assertEqual(sorted(("/pid.php", q) for q in self.collected), sorted(sent), self.site.diagnostics())

    def test_workers_follow_the_block_across_a_daemon_restart(self):
        site = self.site
        self.marks, self.collected = 0, []
        site.write_block(registered=1)
        site.start_server(workers=WORKERS)
        self.assert_collected(self.serve_each_worker())

        # The daemon stops: registration byte back to zero, block removed.
        site.set_registered(0)
        site.remove_block()
        self.serve_uncollected()

        # Started again: a new block, registered. Every worker collects.
        site.write_block(registered=1)
        self.assert_collected(self.serve_each_worker())

        # A block removed while it still says registered is not read either.
        site.remove_block()
        self.serve_uncollected()
        self.assert_only_collected_were_sent()
        self.assertEqual([], site.log_lines("[ERROR]"), site.diagnostics())


if __name__ == "__main__":
    qxharness.run_tests()

"""orvane-update with OrvaneAutoReload in a real Apache: the database it renames into place is
the one the server answers from afterwards, with no restart, also behind a symbolic link
that the server is given; a release it refuses leaves the server answering from the file it
had."""

import json
import os
import subprocess
import time
import unittest

import orvane_httpd as h
from https_source import SourceServer, mmdb_release, run_update, write_config

LOOKUP_TOOL = os.environ.get("ORVANE_LOOKUP_TOOL", "")
ADDRESSES = ["1.0.0.1", "1.0.9.1", "2001:db8::1", "2a00:1:3::1"]
RELEASE = "/free/city.mmdb.gz"
WAIT = 120  # seconds; a wait ends as soon as the answer is seen


class UpdateAndReload(unittest.TestCase):
    def setUp(self):
        self.root = h.Root()
        self.addCleanup(self.root.remove)

    def start(self, live, written):
        """The server on live, orvane-update's configuration with live as its output;
        written: where the first database goes (live, or the file a link at live leads to)."""
        self.live = live
        # Before the first update: a database of our own that answers ZZ everywhere.
        h.write_database(written, 3, [
            ("0.0.0.0", "255.255.255.255", {"country_short": "ZZ", "city": "Before"}),
            ("::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
             {"country_short": "ZZ", "city": "Before"})])
        self.server = h.Httpd(self.root, "OrvaneAutoReload 1\nOrvaneEnable On\n"
                              "OrvaneDBFile %s\nOrvaneDetectProxy On\n" % self.live)
        self.server.start()
        self.addCleanup(self.server.stop)
        self.source = SourceServer(self.root.path)
        self.addCleanup(self.source.stop)
        self.config = write_config(self.root.file("update.conf"), self.root.file("cache"),
                                   self.source.cert,
                                   [("city", self.live, [self.source.url(RELEASE)], "")])

    def answers(self):
        return [{k: v for k, v in self.server.tables(headers=[("X-Forwarded-For", a)])[0]
                 .items() if k.startswith("ORVANE_")} for a in ADDRESSES]

    def lookups(self):
        done = subprocess.run([LOOKUP_TOOL, "--json", self.live] + ADDRESSES,
                              capture_output=True, text=True, timeout=60)
        answers = [json.loads(line) for line in done.stdout.splitlines()]
        for answer in answers:  # the range and continent, which this server does not publish
            answer.pop("ORVANE_NETWORK", None)
            answer.pop("ORVANE_CONTINENT_CODE", None)
        return answers

    def wait_for(self, expected):
        deadline = time.monotonic() + WAIT
        while self.answers() != expected:
            if time.monotonic() > deadline:
                raise AssertionError("the server still answers %s, not %s" % (
                    self.answers(), expected))
            time.sleep(0.1)

    def test_the_server_answers_from_the_updated_file(self):
        self.start(self.root.file("city.bin"), self.root.file("city.bin"))
        before = self.answers()
        self.assertEqual({a["ORVANE_CITY"] for a in before}, {"Before"})

        self.source.publish(RELEASE, mmdb_release(self.root.path, "full", "nested"))
        done = run_update(self.config)
        self.assertEqual(done.returncode, 3, done.stdout + done.stderr)
        expected = self.lookups()
        self.assertNotIn("ZZ", {a["ORVANE_COUNTRY_SHORT"] for a in expected})
        self.wait_for(expected)

        # A cut-short release is refused; the server keeps answering from the file it has.
        self.source.publish(RELEASE, mmdb_release(self.root.path, "tenth", "nested", 10))
        done = run_update(self.config)
        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
        time.sleep(2.5)  # beyond two reload checks
        self.assertEqual(self.answers(), expected)
        self.assertEqual(self.server.unexpected_log_lines(), [])


    def test_a_link_the_server_is_given_stays(self):
        # /var/lib/orvane/city.bin -> releases/city.bin, say: the file behind the link is
        # replaced, and the server follows the link to it.
        os.mkdir(self.root.file("releases"))
        behind = self.root.file("releases/city.bin")
        os.symlink("releases/city.bin", self.root.file("city.bin"))
        self.start(self.root.file("city.bin"), behind)
        self.assertEqual({a["ORVANE_CITY"] for a in self.answers()}, {"Before"})
        self.source.publish(RELEASE, mmdb_release(self.root.path, "full", "nested"))
        done = run_update(self.config)
        self.assertEqual(done.returncode, 3, done.stdout + done.stderr)
        self.assertEqual(os.readlink(self.live), "releases/city.bin")
        self.assertEqual([n for n in os.listdir(self.root.file("releases"))
                          if n.endswith(".update")], [])
        self.assertTrue(os.path.isfile(behind))
        self.wait_for(self.lookups())
        self.assertEqual(self.server.unexpected_log_lines(), [])


if __name__ == "__main__":
    unittest.main()

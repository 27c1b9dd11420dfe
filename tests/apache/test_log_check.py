"""The error-log check every server-driven suite relies on: it must fail a test on a
warning or error of the module itself (tagged "[Orvane:...]" by Apache, in the case of the
LoadModule symbol), not only on those of Apache's own lower-case modules, and let a test
declare exactly the lines it expects."""

import unittest

import orvane_httpd as h
from server_case import ServerTestCase, vhost

STAMP = "[Tue Dec 22 21:00:00.000000 2026] "
PID = " [pid 4242:tid 4243] "


def line(tag, text):
    return STAMP + "[" + tag + "]" + PID + text


class LineTests(unittest.TestCase):

    def test_the_module_s_serious_lines_are_unexpected_unless_declared(self):
        for level in ["warn", "error", "crit", "alert", "emerg"]:
            with self.subTest(level=level):
                logged = line("Orvane:" + level, "mod_orvane: something went wrong")
                self.assertEqual(h.unexpected_lines([logged]), [logged])
                self.assertEqual(h.unexpected_lines([logged], [r"went wrong"]), [])
                self.assertEqual(h.unexpected_lines([logged], [r"something else"]), [logged])

    def test_a_configuration_refused_at_a_restart_is_unexpected(self):
        refused = "AH00526: Syntax error on line 42 of /tmp/conf/httpd.conf:"
        reason = "Error opening dbFile! /tmp/db.bin: is a FIFO (named pipe), not a regular file"
        self.assertEqual(h.unexpected_lines([refused, reason]), [refused])

    def test_lines_below_warning_and_routine_lines_pass(self):
        quiet = [line("Orvane:notice", "mod_orvane: loaded"), line("Orvane:info", "fine"),
                 line("Orvane:debug", "detail"),
                 line("mpm_event:notice", "AH00489: Apache configured -- resuming normal "
                      "operations"),
                 line("core:warn", "AH00558: apache2: Could not reliably determine the "
                      "server's fully qualified domain name")]
        self.assertEqual(h.unexpected_lines(quiet), [])

    def test_a_crash_is_unexpected_even_when_declared(self):
        crash = line("core:notice", "AH00052: child pid 77 exit signal Segmentation fault (11)")
        self.assertEqual(h.unexpected_lines([crash], [r"AH00052"]), [crash])


class ServerTests(ServerTestCase):
    """A real server whose configuration makes the module warn at start-up."""

    @classmethod
    def setUpClass(cls):
        root = cls.make_root()
        cls.start_server(root, vhost("nodb", "  OrvaneEnable On\n"))

    def test_the_module_s_own_start_up_warning_is_caught(self):
        bad = self.server.unexpected_log_lines()
        self.assertEqual(len(bad), 1, bad)
        self.assertIn("[Orvane:warn]", bad[0])
        self.assertIn("no database is open there", bad[0])


if __name__ == "__main__":
    unittest.main()

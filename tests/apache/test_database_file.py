"""The database file as operators get it wrong, in a real Apache: paths that are no regular
file (never waited on), a relative path used by a daemon, an interrupted copy, many virtual
hosts on one file, a failed memory load, and a server enabled without a database. Anything
that could hang runs under a timeout."""

import gzip
import os
import re
import resource
import signal
import struct
import subprocess
import time
import unittest

import orvane_httpd as h
from test_bad_input import ALPHA, BRAVO, RANGES, damage, published, read_u32
from server_case import enabled, vhost

OPEN_FAILED = "Orvane library error in opening database %s.\n"
HANG = 20  # seconds after which a start-up that has not ended counts as hung
RELATIVE_PATH_WARNING = r"\[Orvane:warn\].* OrvaneDBFile \S+ \(.*\) is a relative path"


def apache(arguments, cwd=None, limits=()):
    def prepare():
        for which, soft in limits:
            resource.setrlimit(which, (soft, resource.getrlimit(which)[1]))
    r = subprocess.run([h.APACHE] + arguments, capture_output=True, text=True, timeout=HANG,
                       cwd=cwd, preexec_fn=prepare, env=h._server_environment())
    return r.returncode, r.stdout, r.stderr


def country_db(path, country="AA"):
    return h.write_database(path, 1, [("0.0.0.0", "255.255.255.255",
                                       dict(country_short=country, country_long=country))])


def wait_for(check, what, timeout=HANG):
    deadline = time.monotonic() + timeout
    while not check():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.05)


class ConfigurationTests(unittest.TestCase):
    """apache2 -t, which reads the configuration once, as every start does."""

    @classmethod
    def setUpClass(cls):
        cls.root = h.Root()
        cls.addClassCleanup(cls.root.remove)
        cls.good = country_db(cls.root.file("good.bin"))

    def check(self, body, **options):
        conf = self.root.config(body)
        return apache(["-t", "-f", conf], **options)

    def test_what_is_no_regular_file_is_refused_by_its_kind(self):
        fifo = self.root.file("pipe.bin")
        os.mkfifo(fifo)
        self.addCleanup(os.remove, fifo)
        folder = self.root.file("htdocs")
        cases = [  # path, the reason after the path
            (fifo, "is a FIFO (named pipe), not a regular file"),
            (folder, "is a directory"),
            ("/dev/zero", "is a character device, not a regular file"),
        ]
        for path, reason in cases:
            with self.subTest(path=path):
                status, out, err = self.check(enabled(path))
                self.assertNotEqual(status, 0)
                self.assertEqual(out, OPEN_FAILED % path)
                self.assertIn("Error opening dbFile! %s: %s" % (path, reason), err)

    def test_an_interrupted_copy_is_refused_naming_its_first_bad_row(self):
        big = h.write_database(self.root.file("big.bin"), 3, [
            ("10.%d.0.0" % i, "10.%d.255.255" % i,
             dict(country_short="C%d" % (i % 10), country_long="Country %d" % i,
                  region="Region %d" % i, city="City %d" % i))
            for i in range(200)])
        with open(big, "rb") as f:
            data = f.read()
        cut = self.root.file("cut.bin")
        with open(cut, "wb") as f:
            f.write(data[:-3000])
        status, out, err = self.check(enabled(cut))
        self.assertNotEqual(status, 0)
        self.assertEqual(out, "")  # the file opens: only the whole-file check finds the cut
        self.assertRegex(err, r"Error opening dbFile! %s: the file is damaged: IPv4 row \d+ at "
                              r"offset \d+: the \w+ text at offset \d+ .*past the end of the "
                              r"file \(%d bytes\)" % (cut, len(data) - 3000))

    def test_a_file_of_another_kind_is_named_with_its_command(self):
        csv = self.root.file("ranges.csv")
        with open(csv, "w") as f:
            f.write("1.0.0.0,1.0.0.255,AU,Australia\n")
        packed = self.root.file("geo.bin.gz")
        with open(self.good, "rb") as f, gzip.open(packed, "wb") as out:
            out.write(f.read())
        cases = [  # path, the line after the reason
            (csv, "%s is CSV text, not an Orvane BIN file: orvane-build %s ranges.bin makes one "
                  "of it (--type N for the columns of type N)" % (csv, csv)),
            (packed, "%s is gzip-compressed, not an Orvane BIN file: gunzip -k %s, then "
                     "orvane-build %s geo.bin makes one of what it holds"
                     % (packed, packed, packed[:-3])),
        ]
        mmdb = self.root.file("city.mmdb")
        writer = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools",
                              "make_mmdb.pl")
        subprocess.run(["perl", writer, "nested", mmdb], check=True, capture_output=True,
                       timeout=HANG)
        cases.append((mmdb, "%s is an MMDB file, not an Orvane BIN file: orvane-build %s "
                      "city.bin makes one of it" % (mmdb, mmdb)))
        legacy = "/usr/share/GeoIP/GeoIP.dat"
        if os.path.exists(legacy):
            cases.append((legacy, "%s is a legacy GeoIP file, not an Orvane BIN file: "
                          "orvane-build %s GeoIP.bin makes one of it (GeoIP.dat and GeoIPv6.dat "
                          "together into one)" % (legacy, legacy)))
        for path, line in cases:
            with self.subTest(path=path):
                status, out, err = self.check(enabled(path))
                self.assertNotEqual(status, 0)
                self.assertEqual(out, "Incorrect Orvane BIN file format. Please make sure that "
                                      "you are using the latest Orvane BIN file.\n")
                lines = err.splitlines()
                self.assertEqual(lines[0], "mod_orvane: " + line)  # before Apache's error
                self.assertTrue(lines[1].startswith("AH00526: Syntax error"), err)
                self.assertTrue(lines[2].startswith("Error opening dbFile! %s: " % path), err)
                self.assertEqual(len(lines), 3, err)
        # A BIN file cut short is no other kind: no such line.
        with open(self.good, "rb") as f:
            head = f.read()[:20]
        short = self.root.file("short.bin")
        with open(short, "wb") as f:
            f.write(head)
        status, _, err = self.check(enabled(short))
        self.assertNotEqual(status, 0)
        self.assertNotIn("not an Orvane BIN file", err)

    def test_enabled_without_a_database_is_warned_about(self):
        body = (enabled(self.good)
                + vhost("late", "  OrvaneDBFile %s\n  OrvaneEnable On\n" % self.good)
                + vhost("none", "  OrvaneEnable On\n")
                + vhost("off", "  OrvaneDBFile %s\n" % self.good))
        status, _, err = self.check(body)
        self.assertEqual(status, 0, err)
        self.assertIn("Syntax OK", err)
        pattern = (r"OrvaneEnable On for the virtual host (\S+) \(%s line \d+\), but no "
                   r"database is open there" % re.escape(self.root.file("conf/httpd.conf")))
        self.assertEqual(sorted(re.findall(pattern, err)), ["late.test", "none.test"], err)

    def test_a_relative_path_is_taken_from_the_starting_directory(self):
        status, _, err = self.check(enabled("good.bin"), cwd=self.root.path)
        self.assertEqual(status, 0, err)
        self.assertIn("OrvaneDBFile good.bin (%s line" % self.root.file("conf/httpd.conf"), err)
        self.assertIn("is a relative path: it is taken from %s, the directory the server was "
                      "started from, as %s; an absolute path is safer"
                      % (self.root.path, self.good), err)
        status, _, err = self.check(enabled("good.bin"), cwd="/")
        self.assertNotEqual(status, 0)
        self.assertIn("Error opening dbFile! //good.bin: No such file or directory", err)

    def test_many_hosts_on_one_file_need_one_descriptor(self):
        hosts = "".join(vhost("h%d" % i, enabled(self.good)) for i in range(300))
        status, _, err = self.check(hosts, limits=[(resource.RLIMIT_NOFILE, 64)])
        self.assertEqual(status, 0, err[-2000:])


def children_of(pid):
    out = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == pid:
                out.append(int(entry))
    return out


def descriptors_to(pid, path):
    count = 0
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            if os.readlink("/proc/%d/fd/%s" % (pid, fd)) == path:
                count += 1
        except OSError:
            pass
    return count


class RunningServerTests(unittest.TestCase):
    """Once a test's server has stopped, its error log holds nothing unexpected beyond the
    patterns the test puts in self.expected_log."""

    def setUp(self):
        self.root = h.Root()
        self.addCleanup(self.root.remove)
        self.expected_log = []

    def start(self, body, **options):
        server = h.Httpd(self.root, body, **options)
        self.addCleanup(self.assertCleanLog, server)  # cleanups run last first: after stop
        self.addCleanup(server.stop)
        return server.start()

    def assertCleanLog(self, server):
        self.assertEqual(server.unexpected_log_lines(self.expected_log), [],
                         "unexpected error log lines")

    def country(self, server, host, address="1.2.3.4"):
        env, _ = server.tables(host=host, headers=[("X-Forwarded-For", address)])
        return env.get("ORVANE_COUNTRY_SHORT")

    def warnings(self, server, text):
        return [line for line in h.Httpd._read(server.error_log).splitlines() if text in line]

    def test_an_index_entry_of_no_rows_starts_and_answers_nothing_there(self):
        # The entry of 10.10.x.x gets a low above its high: the block names no rows. With its
        # high past the table instead, the file points outside itself and is refused.
        db = h.write_database(self.root.file("index.bin"), 1, [
            ("10.%d.0.0" % i, "10.%d.255.255" % i, dict(country_short="C%d" % (i % 10)))
            for i in range(20)])
        with open(db, "rb") as f:
            data = bytearray(f.read())
        entry = read_u32(data, 21) - 1 + 0x0A0A * 8
        high = read_u32(data, entry + 4)
        struct.pack_into("<I", data, entry, high + 1)
        with open(db, "wb") as f:
            f.write(data)
        outside = self.root.file("outside.bin")
        struct.pack_into("<II", data, entry, 0, read_u32(data, 5) + 1)
        with open(outside, "wb") as f:
            f.write(data)
        self.assertNotEqual(h.config_test(self.root, enabled(outside))[0], 0)
        server = self.start(enabled(db, "  OrvaneDetectProxy On\n"))
        self.assertIsNone(self.country(server, None, "10.10.1.1"))
        self.assertEqual(self.country(server, None, "10.9.1.1"), "C9")
        self.assertEqual(self.country(server, None, "10.11.1.1"), "C1")

    def test_many_hosts_share_one_descriptor_in_every_process(self):
        good = country_db(self.root.file("good.bin"))
        server = self.start("".join(
            vhost("h%d" % i, enabled(good, "  OrvaneDetectProxy On\n")) for i in range(200)))
        self.assertEqual(self.country(server, "h199.test"), "AA")
        pids = [server.pid()] + children_of(server.pid())
        self.assertGreater(len(pids), 1)
        for pid in pids:
            with self.subTest(pid=pid):
                self.assertEqual(descriptors_to(pid, good), 1)

    def test_enabled_without_a_database_is_warned_in_the_error_log(self):
        good = country_db(self.root.file("good.bin"))
        server = self.start(vhost("late", "  OrvaneDBFile %s\n  OrvaneEnable On\n" % good))
        warned = self.warnings(server, "no database is open there")
        self.assertEqual(len(warned), 1, warned)  # once, not once per start-up reading
        self.assertIn("for the virtual host late.test", warned[0])
        self.assertIn("[Orvane:warn]", warned[0])  # logged as the module's own warning
        self.expected_log.append(r"\[Orvane:warn\].* OrvaneEnable On for the virtual host late")

    def test_graceful_restart_onto_a_fifo_stops_with_the_reason_logged(self):
        path = country_db(self.root.file("db.bin"))
        server = self.start(enabled(path, "  OrvaneDetectProxy On\n"))
        self.assertEqual(self.country(server, None), "AA")
        os.remove(path)
        os.mkfifo(path)
        os.kill(server.pid(), signal.SIGUSR1)
        server.process.wait(timeout=HANG)  # the parent ends instead of hanging on the FIFO
        self.assertEqual(len(self.warnings(
            server, "Error opening dbFile! %s: is a FIFO (named pipe), not a regular file"
            % path)), 1, h.Httpd._read(server.error_log))
        self.expected_log.append(r"^AH00526: Syntax error on line \d+ of %s:$"
                                 % re.escape(server.conf))

    @unittest.skipIf(os.environ.get("ORVANE_PRELOAD"),
                     "a sanitizer's shadow memory does not fit under an address-space limit")
    def test_failed_memory_load_is_logged_and_damage_after_it_is_harmless(self):
        # Under a 1 GiB address-space limit a 2 GiB file (sparse: a small database, then
        # zeros) cannot be loaded; the server answers from the file.
        path = h.write_database(self.root.file("big.bin"), 3, RANGES)
        size = 2 << 30
        os.truncate(path, size)
        proxy = "  OrvaneDetectProxy On\n"
        server = self.start(vhost("one", enabled(path, proxy)) + vhost("two", enabled(path, proxy))
                            + vhost("three", enabled(path, proxy)),
                            mpm="prefork", limits=[(resource.RLIMIT_AS, 1 << 30)])
        warned = self.warnings(server, "could not load")
        self.assertEqual(len(warned), 1, warned)  # once for the three servers on the file
        self.assertIn("could not load %s (%d bytes) into memory: Cannot allocate memory; its "
                      "lookups read the file instead" % (path, size), warned[0])
        self.assertEqual(self.country(server, None, "9.9.9.9"), "BB")

        # Damaged after the check: lookups meet it and give empty texts or no result.
        damage(path)
        cases = [  # address, expected variables ({}: nothing published)
            ("9.9.9.9", published(dict(BRAVO, country_short="", country_long="", region=""),
                                  "9.9.9.9")),
            ("10.10.1.1", {}),
            ("9.9.8.1", published(ALPHA, "9.9.8.1")),
        ]
        for address, want in cases:
            with self.subTest(address=address):
                env, _ = server.tables(headers=[("X-Forwarded-For", address)])
                self.assertEqual({k: v for k, v in env.items() if k.startswith("ORVANE_")}, want)
        self.assertEqual(server.unexpected_log_lines([r"could not load"]), [])


class DaemonTests(unittest.TestCase):
    """apache2 -k start: the server detaches into / and reads its configuration again."""

    def test_a_relative_path_found_at_start_is_the_file_the_daemon_uses(self):
        root = h.Root()
        self.addCleanup(root.remove)
        country_db(root.file("a.bin"), "RL")
        # For its requests and log reading only; it writes the configuration.
        server = h.Httpd(root, enabled("a.bin", "  OrvaneDetectProxy On\n"))
        self.start_daemon(server)
        self.assertEqual(self.answer(server), "RL")
        warned = [line for line in h.Httpd._read(server.error_log).splitlines()
                  if "is a relative path" in line]
        self.assertEqual(len(warned), 1, warned)
        self.assertIn("taken from %s" % root.path, warned[0])

        # A graceful restart reads the configuration in / again: the same file.
        os.kill(server.pid(), signal.SIGUSR1)
        wait_for(lambda: server.generations() >= 2, "the restarted generation")
        self.assertEqual(self.answer(server), "RL")
        self.assertEqual(server.unexpected_log_lines([RELATIVE_PATH_WARNING]), [])

    def test_a_relative_path_first_given_at_a_graceful_restart(self):
        root = h.Root()
        self.addCleanup(root.remove)
        country_db(root.file("b.bin"), "RB")
        server = h.Httpd(root, enabled(root.file("b.bin"), "  OrvaneDetectProxy On\n"))
        self.start_daemon(server)
        self.assertEqual(self.answer(server), "RB")
        # The directory kept is the one the server was started from, not the daemon's /.
        root.config(enabled("b.bin", "  OrvaneDetectProxy On\n"))
        os.kill(server.pid(), signal.SIGUSR1)
        wait_for(lambda: server.generations() >= 2, "the restarted generation")
        self.assertEqual(self.answer(server), "RB")
        self.assertEqual(server.unexpected_log_lines([RELATIVE_PATH_WARNING]), [])

    def start_daemon(self, server):
        """apache2 -k start from the server's root folder; stopped when the test ends."""
        status, out, err = apache(["-f", server.conf, "-k", "start"], cwd=server.root.path)

        def stop():
            pid = server.pid()
            if pid:
                os.kill(pid, signal.SIGTERM)
                wait_for(lambda: not os.path.exists("/proc/%d" % pid), "the daemon to stop")
        self.addCleanup(stop)
        self.assertEqual(status, 0, out + err)
        wait_for(lambda: server.pid() and server.generations() >= 1, "the daemon to serve")

    @staticmethod
    def answer(server):
        env, _ = server.tables(headers=[("X-Forwarded-For", "1.2.3.4")])
        return env.get("ORVANE_COUNTRY_SHORT")


if __name__ == "__main__":
    unittest.main()

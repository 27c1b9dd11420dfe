"""orvane-update against a provider's HTTPS server on loopback (tests/harness/https_source.py)
serving gzipped MMDB releases: a new release replaces the database (the same file that
orvane-build writes from it), an unchanged one is asked for conditionally and changes nothing,
and every bad release, source or configuration fails with exit status 1 and a message while
the old file stays byte for byte as it was."""
import datetime
import fcntl
import gzip
import json
import os
import re
import shutil
import signal
import stat
import subprocess
import tempfile
import time
import unittest

from https_source import UPDATE_TOOL, SourceServer, mmdb_release, run_update, write_config
from tools_cli import BUILD, LOOKUP, TIMEOUT

SOURCE = os.environ.get("ORVANE_SOURCE_DIR",
                        os.path.join(os.path.dirname(__file__), "..", ".."))

UNCHANGED, FAILED, USAGE, REPLACED = 0, 1, 2, 3
RELEASE = "/free/city.mmdb.gz"
# The bounds of the downloads in the tests: small, so that a test that passes them ends soon.
MAX_SIZE = 256 << 10
SETTINGS = {"max-size": MAX_SIZE, "min-speed": "1000 2", "max-time": 30}
# What the server may hand to the connection past the point where orvane-update stops
# reading: what the kernel's socket buffers and TLS take in on loopback.
IN_FLIGHT = 16 << 20
# A stand-in for orvane-build beside a copy of orvane-update. With STALL_PID_FILE set it
# writes a little into its output, records its process id there and waits (a build that
# takes long); with OUTLIVE set too it first gives up the death signal that orvane-update
# asked for (a build that outlives it after all). Otherwise it is the real orvane-build.
STAND_IN_BUILD = """#!/usr/bin/python3
import ctypes, os, sys, time
if os.environ.get("STALL_PID_FILE"):
    if os.environ.get("OUTLIVE"):
        ctypes.CDLL(None).prctl(1, 0, 0, 0, 0)
    with open(sys.argv[-1], "wb") as f:
        f.write(b"half a database")
    with open(os.environ["STALL_PID_FILE"] + ".new", "w") as f:
        f.write(str(os.getpid()))
    os.rename(os.environ["STALL_PID_FILE"] + ".new", os.environ["STALL_PID_FILE"])
    time.sleep(120)
    sys.exit(1)
os.execv(%r, [%r] + sys.argv[1:])
"""


def snapshot(path):
    """What must not change in a file that is left alone: its bytes, inode and times."""
    st = os.stat(path)
    with open(path, "rb") as f:
        return f.read(), st.st_ino, st.st_mtime_ns, stat.S_IMODE(st.st_mode)


def children(pid):
    """The process ids of pid's children."""
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def running_process(pid, started):
    """Whether the process pid that started at started (clock ticks since boot) still runs:
    not when it is gone, a zombie not yet reaped by the init process that took it over, or
    its id taken by another process since."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return False
    return fields[0] != "Z" and int(fields[19]) == started


def start_time(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return int(f.read().rsplit(")", 1)[1].split()[19])
    except OSError:
        return None


class UpdateTestCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._releases = tempfile.TemporaryDirectory(prefix="orvane-releases-")
        folder = cls._releases.name
        cls.nested = mmdb_release(folder, "nested", "nested")
        cls.flat = mmdb_release(folder, "flat", "flat")
        cls.newer = mmdb_release(folder, "newer", "nested", percent=90)
        cls.tenth = mmdb_release(folder, "tenth", "nested", percent=10)

    @classmethod
    def tearDownClass(cls):
        cls._releases.cleanup()

    def setUp(self):
        self._folder = tempfile.TemporaryDirectory(prefix="orvane-update-")
        self.folder = self._folder.name
        self.server = SourceServer(self.folder)
        self.addCleanup(self.server.stop)
        self.live = self.path("live", "city.bin")
        os.makedirs(os.path.dirname(self.live))
        self.config = self.configure([("city", self.live, [self.server.url(RELEASE)], "")])

    def tearDown(self):
        self._folder.cleanup()

    def path(self, *parts):
        return os.path.join(self.folder, *parts)

    def configure(self, databases, ca_file=None, settings=None):
        return write_config(self.path("update.conf"), self.path("cache"),
                            ca_file or self.server.cert, databases, settings)

    def update(self, status, *options, config=None):
        done = run_update(config or self.config, *options)
        self.assertEqual(done.returncode, status, done.stdout + done.stderr)
        return done

    def built_directly(self, releases, options=()):
        """What orvane-build writes from the releases' MMDB files (one release or a list)."""
        inputs, out = [], self.path("direct.bin")
        for number, release in enumerate(releases if isinstance(releases, list) else
                                         [releases]):
            inputs.append(self.path("direct-%d.mmdb" % number))
            with open(inputs[-1], "wb") as f:
                f.write(gzip.decompress(release))
        done = subprocess.run([BUILD] + list(options) + inputs + [out], capture_output=True,
                              timeout=TIMEOUT)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(out, "rb") as f:
            return f.read()

    def live_bytes(self):
        with open(self.live, "rb") as f:
            return f.read()

    def assert_no_leftovers(self):
        self.assertEqual(os.listdir(os.path.dirname(self.live)), ["city.bin"])

    def cached(self):
        return sorted(os.listdir(self.path("cache", "city")))


class Releases(UpdateTestCase):
    def test_new_releases_replace_and_an_unchanged_one_is_not_fetched(self):
        self.server.publish(RELEASE, self.nested)
        done = self.update(REPLACED)
        self.assertIn("city: %s replaced" % self.live, done.stdout)
        self.assertEqual(self.live_bytes(), self.built_directly(self.nested))
        self.assert_no_leftovers()
        os.chmod(self.live, 0o640)  # the admin's choice survives replacements

        before = snapshot(self.live)
        done = self.update(UNCHANGED)
        self.assertIn("is current", done.stdout)
        path, headers, status = self.server.requests[-1]
        self.assertEqual((path, status), (RELEASE, 304))
        published = self.server.files[RELEASE]
        self.assertEqual((headers.get("if-none-match"), headers.get("if-modified-since")),
                         (published.etag, published.last_modified))
        self.assertEqual(snapshot(self.live), before)

        self.server.publish(RELEASE, self.newer)
        self.update(REPLACED)
        self.assertEqual(self.live_bytes(), self.built_directly(self.newer))
        self.assertEqual(stat.S_IMODE(os.stat(self.live).st_mode), 0o640)
        self.assert_no_leftovers()

    def test_a_release_with_the_same_content_changes_nothing(self):
        # A server that ignores conditional requests, or a cache folder that was emptied: the
        # release is fetched again, but the database in place is not touched.
        self.server.publish(RELEASE, self.nested)
        self.update(REPLACED)
        before = snapshot(self.live)
        shutil.rmtree(self.path("cache"))
        self.update(UNCHANGED)
        self.assertEqual(self.server.requests[-1][2], 200)
        self.assertEqual(snapshot(self.live), before)

    def test_an_old_file_that_is_no_database_sets_no_bound(self):
        with open(self.live, "wb") as f:
            f.write(b"not a database")
        self.server.publish(RELEASE, self.tenth)
        done = self.update(REPLACED)
        self.assertIn("replacing it with no bound on the rows", done.stderr)
        self.assertEqual(self.live_bytes(), self.built_directly(self.tenth))

    def test_bad_releases_leave_the_old_file_as_it_was(self):
        half = len(self.nested) // 2
        damaged = bytearray(self.nested)
        for at in range(half, half + 16):
            damaged[at] ^= 0x5A
        with open(os.path.join(self._releases.name, "nested.mmdb"), "rb") as f:
            mmdb = f.read()
        cases = [
            # (what, body, transfer cut after, message)
            ("gzip file cut short", self.nested[:half], None, "damaged or cut short"),
            ("gzip file with damaged bytes", bytes(damaged), None, "damaged or cut short"),
            ("transfer cut short", self.newer, half, "cannot be fetched"),
            ("whole gzip of a cut-short MMDB", gzip.compress(mmdb[:len(mmdb) // 2]), None,
             "orvane-build"),
            ("a tenth of the networks", self.tenth, None,
             "less than half; the old file is kept (--force replaces it)"),
            # The bound holds for each table: a release without its IPv6 half is named so.
            ("the IPv6 networks gone", self.flat, None, "has 0 IPv6 rows where"),
        ]
        self.server.publish(RELEASE, self.nested)
        self.update(REPLACED)
        for what, body, cut_after, message in cases:
            with self.subTest(what):
                before = snapshot(self.live)
                self.server.publish(RELEASE, body, cut_after=cut_after)
                done = self.update(FAILED)
                self.assertIn("orvane-update: city: ", done.stderr)
                self.assertIn(message, done.stderr)
                self.assertEqual(snapshot(self.live), before)
                self.assert_no_leftovers()
                # A second try still fails: the bad release is not taken as the current one.
                self.update(FAILED)
                self.assertEqual(snapshot(self.live), before)

        # The operator who knows the release is right: --force takes the tenth.
        self.server.publish(RELEASE, self.tenth)
        done = self.update(REPLACED, "--force")
        self.assertIn("replacing it as --force says", done.stderr)
        self.assertEqual(self.live_bytes(), self.built_directly(self.tenth))

    def test_stopped_while_fetching_it_leaves_nothing_behind(self):
        # systemctl stop (SIGTERM) in the middle of a download: the old file as it was, no
        # temporary file left, and curl ended with it.
        self.server.publish(RELEASE, self.nested)
        self.update(REPLACED)
        before = snapshot(self.live)
        self.server.publish(RELEASE, self.newer, cut_after=len(self.newer) // 2, stall=60)
        running = subprocess.Popen([UPDATE_TOOL, "--config", self.config],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(running.wait)
        deadline = time.monotonic() + TIMEOUT
        while not children(running.pid) or self.server.requests[-1][2] != 200:
            self.assertLess(time.monotonic(), deadline, "no download started")
            time.sleep(0.05)
        fetching = [(p, start_time(p)) for p in children(running.pid)]
        running.send_signal(signal.SIGTERM)
        self.assertEqual(running.wait(timeout=TIMEOUT), FAILED)
        self.assertEqual([p for p, started in fetching if running_process(p, started)], [])
        self.assertEqual(snapshot(self.live), before)
        self.assert_no_leftovers()
        self.assertEqual(sorted(os.listdir(self.path("cache", "city"))),
                         ["0-city.mmdb", "state.json"])

    def test_a_busy_server_is_asked_again(self):
        # Twice more after a first 503, a second and then two seconds later.
        cases = [("busy three times", 3, FAILED), ("busy twice", 2, REPLACED)]
        for what, busy, status in cases:
            with self.subTest(what):
                self.server.requests.clear()
                self.server.publish(RELEASE, self.nested, unavailable=busy)
                done = self.update(status)
                self.assertEqual([s for _, _, s in self.server.requests],
                                 ([503] * busy + [200])[:3])
                if status == FAILED:
                    self.assertIn("city: %s answered HTTP 503" % self.server.url(RELEASE),
                                  done.stderr)
                    self.assertFalse(os.path.exists(self.live))

    def test_sources_that_cannot_be_had_fail_with_the_reason(self):
        with open(self.live, "wb") as f:
            f.write(b"the database in place")
        os.mkdir(self.path("closed"))
        closed = SourceServer(self.path("closed"))
        closed.stop()  # a port that nothing listens on any more
        cases = [
            ("unreachable", closed.url(RELEASE), None, "Failed to connect"),
            ("not published", self.server.url("/free/other.mmdb.gz"), None, "answered HTTP 404"),
            ("certificate not trusted", self.server.url(RELEASE), closed.cert, "certificate"),
        ]
        self.server.publish(RELEASE, self.nested)
        for what, url, ca_file, message in cases:
            with self.subTest(what):
                before = snapshot(self.live)
                config = self.configure([("city", self.live, [url], "")], ca_file=ca_file)
                done = self.update(FAILED, config=config)
                self.assertIn("orvane-update: city: %s cannot be fetched" % url
                              if what != "not published" else "orvane-update: city: ",
                              done.stderr)
                self.assertIn(message, done.stderr)
                self.assertEqual(snapshot(self.live), before)

    def test_one_failing_database_does_not_stop_the_others(self):
        self.server.publish(RELEASE, self.nested)
        other = self.path("live", "other.bin")
        config = self.configure([("gone", other, [self.server.url("/gone.mmdb.gz")], ""),
                                 ("city", self.live, [self.server.url(RELEASE)], "")])
        done = self.update(FAILED, config=config)
        self.assertIn("orvane-update: gone: ", done.stderr)
        self.assertEqual(self.live_bytes(), self.built_directly(self.nested))
        self.assertFalse(os.path.exists(other))
        self.update(REPLACED, "--database", "city", config=self.configure(
            [("city", self.live, [self.server.url(RELEASE)], "--type 3")]))


class Sources(UpdateTestCase):
    def test_the_month_in_the_name(self):
        today = datetime.datetime.now(datetime.timezone.utc).date().replace(day=1)
        last = (today - datetime.timedelta(days=1)).replace(day=1)
        name = "/free/dbip-city-lite-%04d-%02d.mmdb.gz"
        config = self.configure(
            [("city", self.live, [self.server.url("/free/dbip-city-lite-{year}-{month}.mmdb.gz")],
              "")])
        # Early in a month: this month's file is not there yet, last month's is taken.
        self.server.publish(name % (last.year, last.month), self.flat)
        self.update(REPLACED, config=config)
        self.assertEqual([(p, s) for p, _, s in self.server.requests],
                         [(name % (today.year, today.month), 404),
                          (name % (last.year, last.month), 200)])
        self.assertEqual(self.live_bytes(), self.built_directly(self.flat))
        self.update(UNCHANGED, config=config)
        self.assertEqual(self.server.requests[-1][2], 304)
        # Once it is published, this month's replaces it.
        self.server.publish(name % (today.year, today.month), self.nested)
        self.update(REPLACED, config=config)
        self.assertEqual(self.live_bytes(), self.built_directly(self.nested))

    def test_local_files_as_geoipupdate_writes_them(self):
        local = self.path("GeoIP", "GeoLite2-City.mmdb")
        os.makedirs(os.path.dirname(local))

        def replace_by_rename(release):
            with open(local + ".new", "wb") as f:
                f.write(gzip.decompress(release))
            os.rename(local + ".new", local)

        replace_by_rename(self.nested)
        config = self.configure([("city", self.live, [local], "--type 11")])
        self.update(REPLACED, config=config)
        self.assertEqual(self.live_bytes(), self.built_directly(self.nested, ["--type", "11"]))
        before = snapshot(self.live)
        self.update(UNCHANGED, config=config)
        self.assertEqual(snapshot(self.live), before)
        replace_by_rename(self.newer)
        self.update(REPLACED, config=config)
        self.assertEqual(self.live_bytes(), self.built_directly(self.newer, ["--type", "11"]))
        self.assertEqual(self.server.requests, [])

    @unittest.skipUnless(os.path.exists("/usr/share/GeoIP/GeoIPv6.dat"),
                         "Debian's geoip-database is not installed")
    def test_the_legacy_files_of_geoip_database(self):
        sources = ["/usr/share/GeoIP/GeoIP.dat", "/usr/share/GeoIP/GeoIPv6.dat"]
        config = self.configure([("geoip", self.live, sources, "")])
        self.update(REPLACED, config=config)
        out = self.path("direct.bin")
        done = subprocess.run([BUILD] + sources + [out], capture_output=True, timeout=TIMEOUT)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(out, "rb") as f:
            self.assertEqual(self.live_bytes(), f.read())
        self.update(UNCHANGED, config=config)

    def test_names_a_shell_would_act_on_are_only_names(self):
        # No shell ever sees a path or an option of the configuration: these name files.
        odd = "GeoLite2 $(touch pwned); `touch pwned` & 'x'.mmdb"
        local = self.path(odd)
        with open(local, "wb") as f:
            f.write(gzip.decompress(self.nested))
        live = self.path("live", "city $(touch pwned).bin")
        config = self.configure([("city", live, [local],
                                  "--map 'city=city.names.en' --type 11")])
        done = run_update(config, cwd=self.folder)
        self.assertEqual(done.returncode, REPLACED, done.stderr)
        self.assertTrue(os.path.exists(live))
        self.assertFalse(os.path.exists(self.path("pwned")))

    def test_a_second_run_waits_for_the_first(self):
        self.server.publish(RELEASE, self.nested)
        os.makedirs(self.path("cache"))
        with open(self.path("cache", "lock"), "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            waiting = subprocess.Popen([UPDATE_TOOL, "--config", self.config],
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            self.addCleanup(waiting.wait)
            self.assertEqual(waiting.stderr.readline(),
                             "orvane-update: waiting for the other orvane-update run to finish\n")
            self.assertFalse(os.path.exists(self.live))
        self.assertEqual(waiting.wait(timeout=TIMEOUT), REPLACED)
        waiting.stdout.close()
        waiting.stderr.close()

    def test_several_sources_make_one_database(self):
        # Each source is fetched on its own: a new release of one rebuilds from both, the
        # other answered 304 and taken from the cache.
        made = lambda layout, percent=100: mmdb_release(self.folder, "%s-%d" % (
            layout, percent), layout, percent)
        cases = [
            ("an IPv4 and an IPv6 file", "flat", "flat6"),
            ("city and ASN data, joined", "city", "asn"),
        ]
        for what, first, second in cases:
            with self.subTest(what):
                releases = [made(first), made(second)]
                paths = ["/%s/1.mmdb.gz" % first, "/%s/2.mmdb.gz" % first]
                for path, release in zip(paths, releases):
                    self.server.publish(path, release)
                config = self.configure(
                    [(first, self.live, [self.server.url(p) for p in paths], "")])
                self.update(REPLACED, config=config)
                self.assertEqual(self.live_bytes(), self.built_directly(releases))
                self.update(UNCHANGED, config=config)
                self.assertEqual([s for _, _, s in self.server.requests[-2:]], [304, 304])
                releases[0] = made(first, 90)
                self.server.publish(paths[0], releases[0])
                self.update(REPLACED, config=config)
                self.assertEqual([s for _, _, s in self.server.requests[-2:]], [200, 304])
                self.assertEqual(self.live_bytes(), self.built_directly(releases))
                os.unlink(self.live)


class Bounds(UpdateTestCase):
    """Downloads bounded while they come; a refused one leaves nothing in the cache."""

    def setUp(self):
        super().setUp()
        self.config = self.configure([("city", self.live, [self.server.url(RELEASE)], "")],
                                     settings=SETTINGS)
        self.server.publish(RELEASE, self.nested)
        self.update(REPLACED)

    def refused(self, message, config=None):
        """Runs orvane-update, which must fail with message and leave everything as it was;
        what the server sent of the answer."""
        before = snapshot(self.live)
        done = self.update(FAILED, config=config)
        self.assertIn("orvane-update: city: %s: %s" % (self.server.url(RELEASE), message),
                      done.stderr)
        self.assertEqual(snapshot(self.live), before)
        self.assert_no_leftovers()
        self.assertEqual(self.cached(), ["0-city.mmdb", "state.json"])
        sent = self.server.sent[-1]
        deadline = time.monotonic() + TIMEOUT
        while sent.seconds is None:  # the server sees the client gone at its next write
            self.assertLess(time.monotonic(), deadline, "the server still sends")
            time.sleep(0.05)
        return sent

    def test_downloads_stop_at_max_size(self):
        over = "over max-size (%d bytes)" % MAX_SIZE
        cases = [
            # (what, body, how it is sent, message)
            ("Content-Length past max-size", bytes(MAX_SIZE + 1), {}, over),
            ("chunked, far past max-size", bytes(64 << 20), {"chunked": True}, over),
            ("endless", os.urandom(1 << 16), {"endless": True}, over),
            ("gzip bomb", gzip.compress(bytes(64 << 20), mtime=0), {},
             over + " when decompressed"),
            ("endless gzip members", gzip.compress(bytes(1 << 20), mtime=0), {"endless": True},
             over + " when decompressed"),
        ]
        for what, body, how, message in cases:
            with self.subTest(what):
                self.server.publish(RELEASE, body, **how)
                sent = self.refused(message)
                self.assertLess(sent.bytes, MAX_SIZE + IN_FLIGHT)

    def test_slow_sources_are_given_up(self):
        floor = "given up: less than 1000 bytes a second over 2 s (min-speed)"
        cases = [
            # (what, body, how it is sent, settings, message)
            ("a byte every half second", b"\0", {"endless": True, "piece": 1, "interval": 0.5},
             {}, floor),
            ("no answer at all", self.newer, {"delay": 60}, {}, floor),
            ("fast enough, but without end", bytes(4096), {"endless": True, "interval": 0.1},
             {"max-time": 3}, "given up after 3 s (max-time)"),
        ]
        for what, body, how, settings, message in cases:
            with self.subTest(what):
                self.server.publish(RELEASE, body, **how)
                config = self.configure([("city", self.live, [self.server.url(RELEASE)], "")],
                                        settings=dict(SETTINGS, **settings))
                began = time.monotonic()
                self.refused(message, config)
                # Generous: what matters is that it ends, where it took hours.
                self.assertLess(time.monotonic() - began, 30)

    def test_a_refused_release_leaves_nothing_in_the_cache(self):
        # Zeros under max-size, which orvane-build refuses: kept, they would be taken for the
        # current release, and fill the cache with up to max-size of nothing.
        self.server.publish(RELEASE, gzip.compress(bytes(MAX_SIZE - 1), mtime=0))
        done = self.update(FAILED)
        self.assertIn("orvane-update: city: orvane-build: ", done.stderr)
        self.assertEqual(self.cached(), ["state.json"])
        self.assert_no_leftovers()
        self.update(FAILED)  # fetched again, and refused again
        self.assertEqual(self.server.requests[-1][2], 200)
        self.server.publish(RELEASE, self.newer)
        self.update(REPLACED)
        self.assertEqual(self.live_bytes(), self.built_directly(self.newer))
        self.assertEqual(self.cached(), ["0-city.mmdb", "state.json"])


class Leftovers(UpdateTestCase):
    """Nothing orvane-update starts outlives it; what a run killed on its way leaves, the
    next run removes."""

    def copied_tool(self):
        """A copy of orvane-update with the stand-in orvane-build and orvane-lookup beside it."""
        folder = self.path("bin")
        os.mkdir(folder)
        shutil.copy(UPDATE_TOOL, os.path.join(folder, "orvane-update"))
        os.symlink(os.path.abspath(LOOKUP), os.path.join(folder, "orvane-lookup"))
        build = os.path.abspath(BUILD)
        with open(os.path.join(folder, "orvane-build"), "w") as f:
            f.write(STAND_IN_BUILD % (build, build))
        os.chmod(os.path.join(folder, "orvane-build"), 0o755)
        return os.path.join(folder, "orvane-update")

    def start(self, tool, **environment):
        running = subprocess.Popen([tool, "--config", self.config], stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, env=dict(os.environ, **environment))
        self.addCleanup(running.wait)
        return running

    def wait_until(self, condition, what):
        deadline = time.monotonic() + TIMEOUT
        while not condition():
            self.assertLess(time.monotonic(), deadline, what)
            time.sleep(0.05)

    def killed_in_a_download(self, tool, release):
        self.server.publish(RELEASE, release, cut_after=len(release) // 2, stall=60)
        running = self.start(tool)
        self.wait_until(lambda: children(running.pid) and self.server.requests[-1][2] == 200
                        and self.server.sent, "no download started")
        program = children(running.pid)[0]
        return running, program

    def killed_in_a_build(self, tool, release, outlives):
        self.server.publish(RELEASE, release)
        pid_file = self.path("build.pid")
        remove = lambda: os.path.exists(pid_file) and os.unlink(pid_file)
        remove()
        running = self.start(tool, STALL_PID_FILE=pid_file, **({"OUTLIVE": "1"} if outlives
                                                                else {}))
        self.wait_until(lambda: os.path.exists(pid_file), "no build started")
        with open(pid_file) as f:
            return running, int(f.read())

    def test_nothing_it_starts_outlives_it(self):
        tool = self.copied_tool()
        self.server.publish(RELEASE, self.nested)
        self.assertEqual(subprocess.run([tool, "--config", self.config], capture_output=True,
                                        timeout=TIMEOUT).returncode, REPLACED)
        cases = [
            # (what, the program that runs then outlives orvane-update, what it leaves)
            ("killed in a download", False, ["fetch-"]),
            ("killed in a build", False, [".city.bin."]),
            ("killed in a build that outlives it", True, [".city.bin."]),
        ]
        releases = [self.newer, self.nested, self.newer]
        for (what, outlives, left), release in zip(cases, releases):
            with self.subTest(what):
                if what.endswith("download"):
                    running, program = self.killed_in_a_download(tool, release)
                else:
                    running, program = self.killed_in_a_build(tool, release, outlives)
                started = start_time(program)
                self.addCleanup(lambda p=program, s=started: running_process(p, s) and
                                os.kill(p, signal.SIGKILL))
                running.kill()
                running.wait(timeout=TIMEOUT)
                if outlives:
                    self.assertTrue(running_process(program, started))
                else:
                    self.wait_until(lambda: not running_process(program, started),
                                    "%s outlived orvane-update" % program)
                leftovers = os.listdir(self.path("cache", "city")) + os.listdir(
                    os.path.dirname(self.live))
                self.assertTrue([n for n in leftovers if n.startswith(tuple(left))], leftovers)

                self.server.publish(RELEASE, release)
                done = run_update(self.config)
                self.assertEqual(done.returncode, REPLACED, done.stderr)
                self.assertEqual("ending orvane-build (process %d), which an earlier run left "
                                 "running" % program in done.stderr, outlives, done.stderr)
                self.assertFalse(running_process(program, started))
                self.assertEqual(self.live_bytes(), self.built_directly(release))
                self.assert_no_leftovers()
                self.assertEqual(self.cached(), ["0-city.mmdb", "state.json"])


class InPlace(UpdateTestCase):
    """The file at output is checked against what orvane-update wrote there last."""

    def test_a_file_that_is_not_the_one_written_is_built_again(self):
        # Few rows written; the database moved over it has ten times as many, and sets no
        # bound: the bound is the file orvane-update wrote.
        self.server.publish(RELEASE, self.tenth)
        self.update(REPLACED)
        written = self.live_bytes()
        other = self.path("other.bin")
        with open(other, "wb") as f:
            f.write(self.built_directly(self.nested))

        def damage():
            with open(self.live, "r+b") as f:
                f.seek(len(written) // 2)
                f.write(bytes(b ^ 0x5A for b in written[len(written) // 2:][:16]))

        def cut():
            os.truncate(self.live, len(written) // 2)

        def move_over():
            shutil.copy(other, self.live + ".other")
            os.rename(self.live + ".other", self.live)

        def copy_back():  # the same bytes in a new file: the same database
            shutil.copy(self.live, self.live + ".copy")
            os.rename(self.live + ".copy", self.live)

        def forget():  # a state of a tool that recorded no file: built, found the same
            state = self.path("cache", "city", "state.json")
            with open(state) as f:
                text = json.load(f)
            text.pop("output")
            with open(state, "w") as f:
                json.dump(text, f)

        cases = [
            # (what, done to it, status, a line on standard error)
            ("damaged where it lies", damage, REPLACED, True),
            ("cut short", cut, REPLACED, True),
            ("another database moved over it", move_over, REPLACED, True),
            ("the same bytes copied over it", copy_back, UNCHANGED, False),
            ("no record of what was written", forget, UNCHANGED, False),
        ]
        for what, change, status, told in cases:
            with self.subTest(what):
                change()
                done = self.update(status)
                self.assertEqual(
                    "city: %s is not the file orvane-update wrote there last; building it "
                    "again" % self.live in done.stderr, told, done.stderr)
                self.assertEqual(self.live_bytes(), written)
                self.assertEqual(self.server.requests[-1][2], 304)
                before = snapshot(self.live)
                self.assertIn("is current", self.update(UNCHANGED).stdout)
                self.assertEqual(snapshot(self.live), before)
                self.assert_no_leftovers()

    def test_a_linked_output_keeps_its_link(self):
        # The file the link leads to is replaced in its own folder; the link stays.
        os.mkdir(self.path("data"))
        target = self.path("data", "city-2027.bin")
        os.symlink("../data/city-2027.bin", self.live)
        for release in (self.nested, self.newer):
            self.server.publish(RELEASE, release)
            self.update(REPLACED)
            self.assertEqual(os.readlink(self.live), "../data/city-2027.bin")
            with open(target, "rb") as f:
                self.assertEqual(f.read(), self.built_directly(release))
            self.assertEqual(os.listdir(self.path("data")), ["city-2027.bin"])
            self.assert_no_leftovers()
            os.chmod(target, 0o640)
        self.assertEqual(stat.S_IMODE(os.stat(target).st_mode), 0o640)
        self.update(UNCHANGED)


class CommandLine(UpdateTestCase):
    def test_version(self):
        with open(os.path.join(SOURCE, "CMakeLists.txt")) as f:
            version = re.search(r"project\(orvane VERSION (\S+)", f.read()).group(1)
        for options in (["--version"], ["--config", self.config, "--version"]):
            with self.subTest(options=options):
                done = subprocess.run([UPDATE_TOOL] + options, capture_output=True, text=True,
                                      timeout=TIMEOUT)
                self.assertEqual((done.returncode, done.stdout, done.stderr),
                                 (0, "orvane-update %s\n" % version, ""))

    def test_usage_errors_are_one_line(self):
        # In the words of orvane-build and orvane-lookup, and with their pointer to --help.
        cases = [
            # (arguments, the line before the pointer to --help)
            (["--no-such-option"], "unknown or ambiguous option --no-such-option"),
            (["--no-such-option=1"], "unknown or ambiguous option --no-such-option"),
            (["--config"], "--config needs a value"),
            (["--force=yes"], "--force takes no value"),
            (["city"], "city: orvane-update takes no operands"),
            (["--config", self.config, "--database", "nowhere"],
             "--database nowhere: %s has no such database (it has city)" % self.config),
            (["--config=" + self.config, "--database=city", "--database=nowhere"],
             "--database nowhere: %s has no such database (it has city)" % self.config),
        ]
        for arguments, line in cases:
            with self.subTest(arguments=arguments):
                done = subprocess.run([UPDATE_TOOL] + arguments, capture_output=True, text=True,
                                      timeout=TIMEOUT)
                self.assertEqual((done.returncode, done.stdout, done.stderr), (
                    USAGE, "", "orvane-update: %s\nTry 'orvane-update --help' for more "
                    "information.\n" % line))
        self.assertEqual(self.server.requests, [])

    def test_options_in_one_word(self):
        self.server.publish(RELEASE, self.nested)
        done = subprocess.run([UPDATE_TOOL, "--config=" + self.config, "--database=city"],
                              capture_output=True, text=True, timeout=TIMEOUT)
        self.assertEqual(done.returncode, REPLACED, done.stderr)

    def test_quiet_says_nothing_when_nothing_changed(self):
        self.server.publish(RELEASE, self.nested)
        done = self.update(REPLACED, "--quiet")
        self.assertEqual(done.stdout, "city: %s replaced: %s\n" % (
            self.live, done.stdout.split(": ", 2)[2].strip()))
        for options in (["--quiet"], ["--quiet", "--database", "city"]):
            with self.subTest(options=options):
                done = self.update(UNCHANGED, *options)
                self.assertEqual((done.stdout, done.stderr), ("", ""))
        shutil.rmtree(self.path("cache"))  # fetched again, built again: the same file
        done = self.update(UNCHANGED, "--quiet")
        self.assertEqual((done.stdout, done.stderr), ("", ""))
        self.assertIn("is current", self.update(UNCHANGED).stdout)

    def test_bad_build_options_are_told_in_orvane_builds_words(self):
        self.server.publish(RELEASE, self.nested)
        for options in ("--no-such-option", "--type 99", "--map nowhere=city.names.en"):
            with self.subTest(options=options):
                build = subprocess.run([BUILD] + options.split() + ["in.mmdb", "out.bin"],
                                       capture_output=True, text=True, timeout=TIMEOUT)
                own = build.stderr.splitlines()[0]
                self.assertTrue(own.startswith("orvane-build: "), own)
                config = self.configure([("city", self.live, [self.server.url(RELEASE)],
                                          options)])
                done = self.update(FAILED, config=config)
                self.assertEqual(done.stderr, "orvane-update: city: %s\n" % own)
                self.assertFalse(os.path.exists(self.live))


class Configuration(unittest.TestCase):
    def test_bad_configurations_are_refused_by_name(self):
        folder = tempfile.TemporaryDirectory(prefix="orvane-update-")
        self.addCleanup(folder.cleanup)
        cache = "[update]\ncache-directory = %s/cache\n" % folder.name
        database = "[city]\noutput = %s/city.bin\n" % folder.name
        cases = [
            ("plain HTTP", database + "source = http://example.invalid/city.mmdb.gz\n",
             "a source is an https:// URL or an absolute path"),
            ("relative path", database + "source = GeoLite2-City.mmdb\n",
             "a local source must be an absolute path"),
            ("relative output", "[city]\noutput = city.bin\nsource = /x.mmdb\n",
             "output must be an absolute path"),
            ("no source", database, "no source"),
            ("unknown key", database + "source = /x.mmdb\nsources = /y.mmdb\n",
             "unknown key sources"),
            ("no database", "", "names no database"),
            ("odd name", database.replace("[city]", "[../city]") + "source = /x.mmdb\n",
             "a database name is"),
            ("unclosed quote", database + "source = /x.mmdb\noptions = --map 'city=a\n",
             "options: No closing quotation"),
        ]
        for what, text, message in cases:
            with self.subTest(what):
                config = os.path.join(folder.name, "update.conf")
                with open(config, "w") as f:
                    f.write(cache + text)
                done = run_update(config)
                self.assertEqual(done.returncode, FAILED, done.stderr)
                self.assertIn(message, done.stderr)
                self.assertFalse(os.path.exists(os.path.join(folder.name, "city.bin")))
        done = run_update(os.path.join(folder.name, "missing.conf"))
        self.assertEqual(done.returncode, FAILED)
        self.assertIn("missing.conf cannot be read: No such file or directory", done.stderr)
        done = run_update(config, "--no-such-option")
        self.assertEqual(done.returncode, USAGE)


if __name__ == "__main__":
    unittest.main()

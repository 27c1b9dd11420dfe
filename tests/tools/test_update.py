"""orvane-update against a provider's HTTPS server on loopback (tests/harness/https_source.py)
serving gzipped MMDB releases: a new release replaces the database (the same file that
orvane-build writes from it), an unchanged one is asked for conditionally and changes nothing,
and every bad release, source or configuration fails with exit status 1 and a message while
the old file stays byte for byte as it was."""
import datetime
import fcntl
import gzip
import os
import shutil
import signal
import stat
import subprocess
import tempfile
import time
import unittest

from https_source import UPDATE_TOOL, SourceServer, mmdb_release, run_update, write_config
from tools_cli import BUILD, TIMEOUT

UNCHANGED, FAILED, USAGE, REPLACED = 0, 1, 2, 3
RELEASE = "/free/city.mmdb.gz"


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

    def configure(self, databases, ca_file=None):
        return write_config(self.path("update.conf"), self.path("cache"),
                            ca_file or self.server.cert, databases)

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
                self.server.publish(RELEASE, body, cut_after)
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

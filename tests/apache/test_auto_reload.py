"""OrvaneAutoReload in a real Apache (ORVANE_MPM event or prefork): new versions of the
database file are picked up by the parent without a restart, whole and verified, while the
old one keeps answering; bad versions are kept out and reported once; the copy is shared by
the processes, and idle processes let go of old ones. Started as root, the children run as
www-data, the user the segments are kept from.

Two files answer every address, one from "file a" (AA, Alpha, a-NNNNN, ca-NNNNN) and one from
"file b" (BB, Bravo, ...). They have the same layout byte for byte except for those letters,
so a copy that mixed them would answer with fields of both."""

import http.client
import ipaddress
import json
import os
import pwd
import re
import shutil
import signal
import subprocess
import time
import unittest

import orvane_httpd as h

HERE = os.path.dirname(os.path.abspath(__file__))
RANGES = 6000

ECHO = "".join('  Header always set X-Orvane-%s "%%{%s}e"\n' % (n[7:].replace("_", "-"), n)
               for n in ("ORVANE_COUNTRY_SHORT", "ORVANE_COUNTRY_LONG", "ORVANE_REGION",
                         "ORVANE_CITY"))

MPM_LIMITS = {
    "event": ("ServerLimit 2\nStartServers 2\nThreadsPerChild 16\nThreadLimit 16\n"
              "MinSpareThreads 16\nMaxSpareThreads 32\nMaxRequestWorkers 32\n"),
    # As many processes throughout: the load keeps fewer than 8 busy.
    "prefork": ("ServerLimit 16\nStartServers 8\nMinSpareServers 1\nMaxSpareServers 8\n"
                "MaxRequestWorkers 16\n"),
}


def write_version(path, letter, count=RANGES):
    """File a or b: count IPv4 and count IPv6 ranges covering both spaces."""
    name = {"a": "Alpha", "b": "Bravo"}[letter]
    ranges = []
    for bits, text in ((32, ipaddress.IPv4Address), (128, ipaddress.IPv6Address)):
        step = 2 ** bits // count
        for i in range(count):
            last = 2 ** bits - 1 if i == count - 1 else (i + 1) * step - 1
            ranges.append((str(text(i * step)), str(text(last)), dict(
                country_short=letter.upper() * 2, country_long=name,
                region="%s-%05d" % (letter, i), city="c%s-%05d" % (letter, i))))
    return h.write_database(path, 3, ranges, ipv6_table=True)


def replace_by_rename(source, live):
    temporary = live + ".new"
    shutil.copyfile(source, temporary)
    os.rename(temporary, live)


def rewrite_in_place(source, live, chunks=1, pause=0.0):
    """The same inode gets the other file's bytes, in chunks with a pause after each."""
    with open(source, "rb") as f:
        data = f.read()
    size = -(-len(data) // chunks)
    with open(live, "r+b") as f:
        for at in range(0, len(data), size):
            f.write(data[at:at + size])
            f.flush()
            os.fsync(f.fileno())
            time.sleep(pause)
        f.truncate()


def letter_of(server, address="10.1.2.3"):
    response = server.request("/index.txt", headers=[("X-Forwarded-For", address)])
    if response.status != 200:
        raise AssertionError("status %d" % response.status)
    return {k.lower(): v for k, v in response.headers.items()}.get("x-orvane-country-short")


# How long a wait for the server may last before it counts as a failure. Each wait ends as
# soon as what it waits for is seen, so only a failing run pays it in full; it is generous
# because a machine busy with other builds can delay a prefork child's next check by tens
# of seconds.
WAIT = 120


def wait_for(server, letter, timeout=WAIT):
    """Until a request of each of a few connections answers from file letter."""
    deadline = time.monotonic() + timeout
    seen = 0
    while seen < 4:
        if time.monotonic() > deadline:
            raise AssertionError("still no answer from file %s after %ds" % (letter, timeout))
        seen = seen + 1 if letter_of(server) == letter.upper() * 2 else 0
        time.sleep(0.05)


def wait_for_log(server, pattern, timeout=WAIT):
    """Until the log shows pattern, with requests running (checks are made by requests)."""
    deadline = time.monotonic() + timeout
    while not re.search(pattern, h.Httpd._read(server.error_log)):
        if time.monotonic() > deadline:
            raise AssertionError("no log line %r after %ds:\n%s" % (
                pattern, timeout, h.Httpd._read(server.error_log)[-2000:]))
        letter_of(server)
        time.sleep(0.05)


CHILDREN_USER = "www-data"


def children_user():
    """The (uid, gid) the children run as when the tests run as root, else None."""
    if os.geteuid() != 0:
        return None
    try:
        entry = pwd.getpwnam(CHILDREN_USER)
    except KeyError:
        return None
    return entry.pw_uid, entry.pw_gid


def segment_folders(pid, shm="/dev/shm"):
    """The segment folders in shm (/dev/shm as the server sees it) of the server whose parent
    is pid."""
    return sorted(os.path.join(shm, n) for n in os.listdir(shm)
                  if re.fullmatch(r"orvane\.[0-9a-f]{16}\.%d\.[0-9a-f]{32}" % pid, n))


def segments(server):
    """The segment files of the running server."""
    return sorted(os.path.join(f, n) for f in segment_folders(server.pid(), server.shm_path())
                  for n in os.listdir(f))


def mapped_segments(pid):
    """The segment files pid maps (a removed one ends in " (deleted)")."""
    names = set()
    try:
        with open("/proc/%d/maps" % pid) as f:
            for line in f:
                parts = line.split(None, 5)
                if len(parts) == 6 and parts[5].startswith("/dev/shm/orvane."):
                    names.add(parts[5].rstrip("\n"))
    except OSError:
        pass
    return names


def processes(server):
    """The parent's process id and its children's."""
    parent = server.pid()
    children = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == parent:
            children.append(int(entry))
    return parent, children


def descriptors(pid):
    """Open descriptors of pid other than sockets (a child's connections come and go)."""
    count = 0
    try:
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                count += not os.readlink("/proc/%d/fd/%s" % (pid, fd)).startswith("socket:")
            except OSError:
                pass
    except OSError:
        pass
    return count


def pss_kib(pid):
    """PSS of pid's anonymous and shared-memory pages: where a copy of a database can live
    (a private copy is anonymous, a segment shared memory). The pages of apache2's own files
    and libraries are left out: their share falls and rises as other programs on the machine
    that map the same libraries start and end, by more than a small database's size."""
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            text = f.read()
    except OSError:
        return 0
    return sum(int(re.search(r"^%s:\s+(\d+) kB" % name, text, re.M).group(1))
               for name in ("Pss_Anon", "Pss_Shmem"))


def segment_pss_kib(pid):
    """PSS of pid's mappings of shared database copies."""
    total = 0
    try:
        with open("/proc/%d/smaps" % pid) as f:
            text = f.read()
    except OSError:
        return 0
    for block in re.split(r"\n(?=[0-9a-f]+-[0-9a-f]+ )", text):
        if "/dev/shm/orvane." in block.split("\n", 1)[0]:
            total += int(re.search(r"^Pss:\s+(\d+) kB", block, re.M).group(1))
    return total


def settled_figures(server, size_kib, timeout=WAIT):
    """figures() once the processes have let go of the copies they used before (each does
    so within a second of its last request on them ending, requests or none)."""
    deadline = time.monotonic() + timeout
    while True:
        f = figures(server)
        if f["segments"] <= size_kib + 8 or time.monotonic() > deadline:
            break
        time.sleep(0.2)
    # A child holds a segment's descriptor for a moment while it maps a version (its request
    # or its watchdog thread): the fewest over a second are what it keeps, and a leak would
    # keep them all higher.
    for _ in range(5):
        time.sleep(0.2)
        again = figures(server)
        for key in ("parent_fds", "child_fds"):
            f[key] = min(f[key], again[key])
    return f


def figures(server):
    parent, children = processes(server)
    everyone = [parent] + children
    return dict(processes=len(everyone), parent_fds=descriptors(parent),
                # The median: a child caught while it checks the file holds one more for a
                # moment, while a leak would grow them all.
                child_fds=sorted(descriptors(c) for c in children)[len(children) // 2],
                pss=sum(pss_kib(p) for p in everyone),
                segments=sum(segment_pss_kib(p) for p in everyone))


class Wrk:
    def __init__(self, port):
        self.process = subprocess.Popen(
            ["wrk", "-t", "2", "-c", "4", "-d", "3600s", "--timeout", "10s", "-s", h.WRK_SCRIPT,
             "http://127.0.0.1:%d/index.txt" % port],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
            env=dict(os.environ, WRK_SORT_FILES="1"))

    def finish(self):
        self.process.send_signal(signal.SIGINT)
        out, _ = self.process.communicate(timeout=60)
        result = h.wrk_figures(out)
        if result is None:
            raise AssertionError("wrk gave no figures:\n" + out)
        return result


def server_body(live, seconds="1", mpm=None, limits=None):
    reload = "OrvaneAutoReload %s\n" % seconds if seconds is not None else ""
    user = "User %s\nGroup %s\n" % (CHILDREN_USER, CHILDREN_USER) if children_user() else ""
    return ("LoadModule headers_module %s/mod_headers.so\n" % h.MODULES + user
            # A connection per request: under prefork a kept-alive one holds a process.
            + "KeepAlive Off\nMaxConnectionsPerChild 0\n"
            + (limits or MPM_LIMITS[mpm or h.MPM]) + reload
            + "OrvaneEnable On\nOrvaneDBFile %s\nOrvaneDetectProxy On\n" % live
            + '<Location "/">\n' + ECHO + "</Location>\n"
            + '<Location "/orvane-status">\n  SetHandler orvane-status\n</Location>\n')


class TwoVersions(unittest.TestCase):
    """Files a and b, written once for the class; start() gives each test a server of its own
    whose live file starts as file a."""

    @classmethod
    def setUpClass(cls):
        cls.files = h.Root()
        cls.a = write_version(cls.files.file("a.bin"), "a")
        cls.b = write_version(cls.files.file("b.bin"), "b")

    @classmethod
    def tearDownClass(cls):
        cls.files.remove()

    def start(self, seconds="1", limits=None, extra="", shm=None):
        """shm: mount options of a /dev/shm of the server's own (h.Httpd)."""
        self.root = h.Root()
        self.root.write("htdocs/index.txt", "ok\n")
        self.live = self.root.file("live.bin")
        shutil.copyfile(self.a, self.live)
        self.server = h.Httpd(self.root, server_body(self.live, seconds, limits=limits) + extra,
                              shm=shm)
        self.addCleanup(self.root.remove)
        self.addCleanup(self.server.stop)
        self.server.start()
        return self.server


class Reloading(TwoVersions):
    """One server per test, with the live file starting as file a."""

    def assertCleanLog(self, expected=()):
        """Nothing unexpected logged, the module's own warnings and errors included."""
        self.assertEqual(self.server.unexpected_log_lines(expected), [])

    def test_replacements_under_load(self):
        """20 renames and 5 in-place rewrites (the last slowly, in chunks over about a
        second) while wrk runs: every answer from one whole file, no failed request, no
        crashed child, and descriptors and memory flat."""
        server = self.start()
        wrk = Wrk(self.root.port)
        try:
            size_kib = os.path.getsize(self.a) // 1024
            replace_by_rename(self.b, self.live)
            wait_for(server, "b")
            first = settled_figures(server, size_kib)
            in_place = {5: 1, 10: 1, 15: 1, 20: 1, 24: 64}  # round: chunks
            for k in range(1, 25):
                letter = "a" if k % 2 else "b"
                source = self.a if letter == "a" else self.b
                if k in in_place:
                    chunks = in_place[k]
                    rewrite_in_place(source, self.live, chunks, pause=1.0 / chunks * (chunks > 1))
                else:
                    replace_by_rename(source, self.live)
                wait_for(server, letter)
            last = settled_figures(server, size_kib)
        finally:
            answers = wrk.finish()
        self.assertEqual((answers["mixed"], answers["non2xx"], answers["errors"]), (0, 0, 0),
                         answers)
        self.assertGreater(min(answers["a"], answers["b"]), 100, answers)
        self.assertLessEqual(last["parent_fds"], first["parent_fds"], (first, last))
        self.assertLessEqual(last["child_fds"], first["child_fds"], (first, last))
        # An image left behind per reload would add 25 times its size, a copy per prefork
        # child 8 times; the threads' pools of a busy server grow by a few MiB on their own.
        # (Under AddressSanitizer freed memory is held in quarantine.)
        if not os.environ.get("ORVANE_PRELOAD"):
            self.assertLess(last["pss"], first["pss"] + 4 * size_kib, (first, last, size_kib))
        # However many processes map a copy, its pages count once, and every process, busy
        # or idle, has let go of the versions before.
        self.assertLessEqual(first["segments"], size_kib + 8, (first, last, size_kib))
        self.assertLessEqual(last["segments"], size_kib + 8, (first, last, size_kib))
        self.assertCleanLog()

    def test_bad_versions_are_kept_out_and_reported_once(self):
        """A damaged file and a removed one: the old database answers on, each fault is
        logged once for all the processes, and a good file afterwards is taken."""
        server = self.start()
        with open(self.b, "rb") as f:
            data = f.read()
        cut = self.root.file("cut.bin")
        with open(cut, "wb") as f:
            f.write(data[:len(data) // 2])  # a copy cut short: its tables leave the file
        texts_cut = self.root.file("texts-cut.bin")
        with open(texts_cut, "wb") as f:
            f.write(data[:-100])  # opens, but its last texts leave the file
        version = r"the new version of %s \(\d+ bytes, modified [^)]*\) " % re.escape(self.live)
        cases = [
            ("cut short", lambda: replace_by_rename(cut, self.live),
             version + r"is refused: its IPv4 table .* does not lie inside the file"),
            ("texts cut", lambda: replace_by_rename(texts_cut, self.live),
             version + r"is damaged: .*text"),
            ("removed", lambda: os.unlink(self.live),
             r"No such file or directory: OrvaneAutoReload: %s cannot be read" % re.escape(
                 self.live)),
        ]
        for name, spoil, pattern in cases:
            with self.subTest(name):
                spoil()
                wait_for_log(server, pattern)
                # Several more checks of every process: the old file still answers, and nobody
                # reports the same fault again.
                for _ in range(30):
                    self.assertEqual(letter_of(server), "AA")
                    time.sleep(0.1)
                lines = [line for line in server.new_log_lines() if re.search(pattern, line)]
                self.assertEqual(len(lines), 1, lines)
        replace_by_rename(self.b, self.live)
        wait_for(server, "b")
        self.assertCleanLog([pattern for _, _, pattern in cases])

    def test_graceful_restarts_between_reloads(self):
        """A graceful restart reads the file in use anew; reloading goes on after it, under
        load, with no failed or mixed answer, and no segment outlives the server."""
        server = self.start()
        wrk = Wrk(self.root.port)
        try:
            replace_by_rename(self.b, self.live)
            wait_for(server, "b")
            server.graceful()
            wait_for(server, "b")
            replace_by_rename(self.a, self.live)
            wait_for(server, "a")
            server.graceful()
            server.graceful()
            replace_by_rename(self.b, self.live)
            wait_for(server, "b")
        finally:
            answers = wrk.finish()
        self.assertEqual((answers["mixed"], answers["non2xx"], answers["errors"]), (0, 0, 0),
                         answers)
        self.assertCleanLog()
        pid = server.pid()
        self.assertEqual(len(segment_folders(pid)), 1)
        server.stop()
        self.assertEqual(segment_folders(pid), [])
        self.assertCleanLog()

    def test_off_changes_nothing_until_a_graceful_restart(self):
        for seconds in (None, "0"):
            with self.subTest(seconds=seconds):
                server = self.start(seconds)
                replace_by_rename(self.b, self.live)
                # Long enough for several checks, were they on.
                for _ in range(30):
                    self.assertEqual(letter_of(server), "AA")
                    time.sleep(0.1)
                server.graceful()
                wait_for(server, "b", timeout=WAIT)
                self.assertEqual(segment_folders(server.pid()), [])
                self.assertCleanLog()

    def test_status_page_shows_the_version_in_use(self):
        server = self.start()

        def shown():
            r = server.request("/orvane-status?json")
            self.assertEqual(r.status, 200)
            (database,) = json.loads(r.body.decode("utf-8"))["databases"]
            return database

        before = shown()
        time.sleep(1.1)  # a modification time of its own for the new version
        replace_by_rename(self.b, self.live)
        wait_for(server, "b")
        st = os.stat(self.live)
        # Asked until the process that answers has moved on too.
        deadline = time.monotonic() + WAIT
        while (after := shown())["modified"] == before["modified"]:
            self.assertLess(time.monotonic(), deadline, after)
            time.sleep(0.05)
        self.assertEqual((after["path"], after["file_size"], after["access_mode"]),
                         (self.live, st.st_size, "MemoryCache"))
        self.assertEqual(after["modified"],
                         time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(int(st.st_mtime))))
        self.assertGreaterEqual(after["loaded"], before["loaded"])
        self.assertGreaterEqual(after["load_seconds"], 0)
        self.assertCleanLog()

    def test_segments_go_with_the_server(self):
        """One folder of the server's own, holding the version in use alone, read-only;
        gone with the server."""
        server = self.start()
        pid = server.pid()
        (folder,) = segment_folders(pid)
        st = os.lstat(folder)
        self.assertEqual((st.st_uid, oct(st.st_mode & 0o7777)), (os.geteuid(), oct(0o711)))
        first = segments(server)
        self.assertEqual(len(first), 1)
        replace_by_rename(self.b, self.live)
        wait_for(server, "b")
        now = segments(server)
        self.assertEqual(len(now), 1)
        self.assertNotEqual(now, first)
        self.assertEqual(oct(os.stat(now[0]).st_mode & 0o7777), oct(0o444))
        server.stop()
        self.assertEqual(segment_folders(pid), [])
        self.assertCleanLog()

    def test_a_kept_alive_connection_holds_the_version_of_its_last_request(self):
        """A keep-alive connection keeps the version its last request read: while it is
        idle that version stays mapped, its next request after a reload answers from the new
        one and lets the old one go with the connection still open, and closing it lets go
        of the version it held."""
        server = self.start(extra="KeepAlive On\nKeepAliveTimeout 60\nMaxKeepAliveRequests 0\n")
        kept = http.client.HTTPConnection("127.0.0.1", self.root.port, timeout=30)
        self.addCleanup(kept.close)

        def ask():
            kept.request("GET", "/index.txt", headers={"X-Forwarded-For": "10.1.2.3"})
            response = kept.getresponse()
            response.read()
            self.assertFalse(response.will_close)
            return response.getheader("X-Orvane-Country-Short")

        def mapped(segment):
            """Whether a child maps segment (removed or not)."""
            return any(name.split(" (deleted)")[0] == segment
                       for pid in processes(server)[1] for name in mapped_segments(pid))

        def wait_let_go(segment):
            deadline = time.monotonic() + WAIT
            while mapped(segment):
                self.assertLess(time.monotonic(), deadline, "%s still mapped" % segment)
                time.sleep(0.1)

        self.assertEqual(ask(), "AA")
        (first,) = segments(server)
        replace_by_rename(self.b, self.live)
        wait_for(server, "b")  # each on a connection of its own
        (second,) = segments(server)
        # Longer than the children's checks take to let go of a version nobody holds.
        time.sleep(3)
        self.assertTrue(mapped(first))
        self.assertEqual(ask(), "BB")
        wait_let_go(first)

        replace_by_rename(self.a, self.live)
        wait_for(server, "a")
        time.sleep(3)
        self.assertTrue(mapped(second))
        kept.close()
        wait_let_go(second)
        self.assertCleanLog()

    def test_a_reload_is_logged_at_notice(self):
        """Each version published says so once, at notice, which the error log shows at
        Debian's LogLevel warn (the servers here run with it too)."""
        server = self.start()
        for letter, source in (("b", self.b), ("a", self.a)):
            replace_by_rename(source, self.live)
            wait_for(server, letter)
        pattern = (r"\[Orvane:notice\] .* OrvaneAutoReload: published the new version of %s "
                   r"\(%d bytes, modified [^)]*\), copied and verified in [\d.]+ ms$"
                   % (re.escape(self.live), os.path.getsize(self.a)))
        lines = [line for line in server.new_log_lines() if re.search(pattern, line)]
        self.assertEqual(len(lines), 2, lines)
        self.assertCleanLog()

    def test_versions_kept_waiting_are_reported_once(self):
        """One process whose eight slots are held by slow requests, one on each version:
        the next version waits, reported once with how many are held, and is taken once
        they end."""
        if h.MPM != "event":
            self.skipTest("a prefork child serves one request at a time")
        limits = ("ServerLimit 1\nStartServers 1\nThreadsPerChild 16\nThreadLimit 16\n"
                  "MinSpareThreads 1\nMaxSpareThreads 16\nMaxRequestWorkers 16\n")
        server = self.start(limits=limits,
                            extra='Timeout 120\n<Files "slow.cgi">\n  SetHandler cgi-script\n</Files>\n')
        release = self.root.file("htdocs/release")
        # Answers once the test creates release (or after two minutes).
        self.root.write("htdocs/slow.cgi", "#!/usr/bin/python3\nimport os, time\n"
                        "for _ in range(1200):\n"
                        "    if os.path.exists(%r): break\n"
                        "    time.sleep(0.1)\n"
                        "print('Content-Type: text/plain')\nprint()\nprint('done')\n" % release,
                        mode=0o755)
        slow = []

        def hold_one():
            c = http.client.HTTPConnection("127.0.0.1", self.root.port, timeout=120)
            c.request("GET", "/slow.cgi")
            slow.append(c)

        pattern = (r"OrvaneAutoReload: the new version of %s \(\d+ bytes, modified [^)]*\) "
                   r"kept waiting: 7 earlier versions are still held by open connections"
                   % re.escape(self.live))
        try:
            letter = "a"
            for k in range(8):
                hold_one()  # holds the version in use now
                time.sleep(0.5)
                letter = "b" if letter == "a" else "a"
                replace_by_rename(self.b if letter == "b" else self.a, self.live)
                if k < 7:
                    wait_for(server, letter)
            deadline = time.monotonic() + WAIT
            while not re.search(pattern, h.Httpd._read(server.error_log)):
                self.assertLess(time.monotonic(), deadline, h.Httpd._read(server.error_log))
                time.sleep(0.2)
            waiting = letter
            self.assertNotEqual(letter_of(server), waiting.upper() * 2)
        finally:
            self.root.write("htdocs/release", "")
            for c in slow:
                c.getresponse().read()
                c.close()
        wait_for(server, waiting)
        lines = [line for line in server.new_log_lines() if re.search(pattern, line)]
        self.assertEqual(len(lines), 1, lines)
        self.assertCleanLog()


class Directive(unittest.TestCase):
    def test_values_and_places(self):
        root = h.Root()
        self.addCleanup(root.remove)
        db = write_version(root.file("a.bin"), "a")
        enable = "OrvaneEnable On\nOrvaneDBFile %s\n" % db
        cases = [
            ("OrvaneAutoReload 0\n", None),
            ("OrvaneAutoReload 60\n", None),
            ("OrvaneAutoReload 31536000\n", None),
            ("OrvaneAutoReload -1\n", "OrvaneAutoReload takes a number of seconds"),
            ("OrvaneAutoReload 31536001\n", "OrvaneAutoReload takes a number of seconds"),
            ("OrvaneAutoReload 1m\n", "OrvaneAutoReload takes a number of seconds"),
            ("OrvaneAutoReload\n", "OrvaneAutoReload takes one argument"),
            ("<VirtualHost 127.0.0.1:{port}>\n  OrvaneAutoReload 5\n</VirtualHost>\n",
             "cannot occur within <VirtualHost>"),
            ('<Directory "{root}">\n  OrvaneAutoReload 5\n</Directory>\n',
             "not allowed in <Directory> context"),
        ]
        for body, error in cases:
            with self.subTest(body=body):
                status, out, err = h.config_test(root, enable + body, mpm=h.MPM)
                if error is None:
                    self.assertEqual(status, 0, out + err)
                else:
                    self.assertNotEqual(status, 0, out + err)
                    self.assertIn(error, out + err)


if __name__ == "__main__":
    unittest.main()

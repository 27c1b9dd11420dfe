"""What OrvaneAutoReload costs the server (ORVANE_MPM event or prefork): memory (one copy of
the version in use for the parent and all children together, idle children included), the
requests during a reload of a large file, and a file too large for the format.

Each test prints its figures on standard error ("reload figures: ...")."""

import os
import re
import shutil
import struct
import subprocess
import sys
import time
import unittest

import orvane_httpd as h
import test_auto_reload as t

INTERVAL = 1  # seconds, OrvaneAutoReload
# Under a sanitizer the server's memory and speed are the sanitizer's: only what is mapped
# and what is answered are checked then.
SANITIZED = bool(os.environ.get("ORVANE_PRELOAD"))


def note(text):
    print("reload figures (%s): %s" % (h.MPM, text), file=sys.stderr)


def memory(server):
    """PSS in KiB of the parent, of all children, of every segment mapping, and the segment
    files each process maps."""
    parent, children = t.processes(server)
    return dict(parent=t.pss_kib(parent), children=sum(t.pss_kib(c) for c in children),
                segments=sum(t.segment_pss_kib(p) for p in [parent] + children),
                parent_maps=t.mapped_segments(parent),
                child_maps=[t.mapped_segments(c) for c in children])


def settled_memory(server, current, deadline):
    """memory() once every child maps the segment current alone (or none), or at deadline
    (monotonic seconds)."""
    while True:
        m = memory(server)
        if all(maps <= {current} for maps in m["child_maps"]) or time.monotonic() > deadline:
            return m
        time.sleep(0.05)


def wait_published(server, before, timeout=t.WAIT):
    """Without a request: until the parent has published a segment other than before (it
    removes the name of the one before once the new one's number is out). Returns its path
    and the moment it was seen."""
    deadline = time.monotonic() + timeout
    while True:
        now = t.segments(server)
        if len(now) == 1 and now[0] != before:
            return now[0], time.monotonic()
        if time.monotonic() > deadline:
            raise AssertionError("nothing published after %ds" % timeout)
        time.sleep(0.02)


def load_seconds(segment):
    """The copy and verification time its maker wrote in the segment's head."""
    with open(segment, "rb") as f:
        head = f.read(80)
    return struct.unpack_from("<Q", head, 72)[0] / 1e9


def write_large(path, ranges=310000):
    """A type 3 file of about 152 MiB: long region and city texts, one per range."""
    source = path + ".csv"
    step = 2 ** 32 // ranges
    with open(source, "w") as f:
        for i in range(ranges):
            last = 2 ** 32 - 1 if i == ranges - 1 else (i + 1) * step - 1
            f.write("%d,%d,AA,Alpha,%s,%s\n" % (i * step, last, ("r%07d" % i) * 31,
                                               ("c%07d" % i) * 31))
    subprocess.run([h.BUILD_TOOL, "--type", "3", source, path], check=True,
                   capture_output=True)
    os.unlink(source)
    return path


class Costs(unittest.TestCase):

    def start(self, source, extra=""):
        self.root = h.Root()
        self.root.write("htdocs/index.txt", "ok\n")
        self.live = self.root.file("live.bin")
        shutil.copyfile(source, self.live)
        self.server = h.Httpd(self.root, t.server_body(self.live, str(INTERVAL)) + extra)
        self.server.start()
        self.addCleanup(self.root.remove)
        self.addCleanup(self.server.stop)
        return self.server

    def two_versions(self, count):
        """Files a and b of count ranges each, removed after the test."""
        files = h.Root()
        self.addCleanup(files.remove)
        return (t.write_version(files.file("a.bin"), "a", count=count),
                t.write_version(files.file("b.bin"), "b", count=count))

    def place(self, source):
        """A new version at the live path, by a rename, with a modification time of its own."""
        incoming = self.live + ".new"
        shutil.copyfile(source, incoming)
        os.rename(incoming, self.live)

    def test_one_copy_with_idle_children(self):
        """(c) No request at all: before a reload the segment is the one copy; after one
        and after a second, within two intervals of the swap, every child maps the new
        version alone, the parent maps nothing, and the server's memory is what it was."""
        a, b = self.two_versions(60000)
        server = self.start(a)
        (first,) = t.segments(server)
        size_kib = os.path.getsize(first) // 1024
        time.sleep(2 * INTERVAL)
        rounds = [("before", memory(server))]
        current = first
        for name, source in (("after one", b), ("after two", a)):
            self.place(source)
            current, published = wait_published(server, current)
            # Two intervals, and a busy machine's slack (a sanitizer's: any time at all).
            m = settled_memory(server, current,
                               published + (2 * INTERVAL + 2 if not SANITIZED else t.WAIT))
            settled = time.monotonic() - published
            rounds.append((name, m))
            # (Under event, mod_cgid's daemon is a child that serves no request.)
            self.assertEqual([maps for maps in m["child_maps"] if not maps <= {current}], [],
                             (name, settled))
            self.assertIn({current}, m["child_maps"])
            note("%s: settled %.2f s after the swap" % (name, settled))
        for name, m in rounds:
            note("%s: parent %d KiB, children %d KiB, segments %d KiB (file %d KiB)" % (
                name, m["parent"], m["children"], m["segments"], size_kib))
            self.assertEqual(m["parent_maps"], set(), name)
            if not SANITIZED:
                self.assertLess(m["parent"], size_kib // 4, name)
            self.assertLessEqual(m["segments"], size_kib + 8, name)
        before = rounds[0][1]["parent"] + rounds[0][1]["children"]
        for name, m in rounds[1:] if not SANITIZED else ():
            # A copy kept anywhere, the start-up one included, would add size_kib.
            self.assertLess(m["parent"] + m["children"], before + size_kib // 4, (name, rounds))
        self.assertEqual(server.unexpected_log_lines(), [])

    def test_no_process_keeps_a_copy_of_its_own(self):
        """After three reloads, no process of the server holds a private copy of any version,
        not even a daemon another module forked while the configuration was read (mod_cgid's,
        under event): each one's anonymous memory stays well below the file's size, and the
        segment in use is the one copy."""
        a, b = self.two_versions(200000)
        server = self.start(a)
        (current,) = t.segments(server)
        size_kib = os.path.getsize(a) // 1024
        for source in (b, a, b):
            self.place(source)
            current, _ = wait_published(server, current)
            t.wait_for(server, "a" if source == a else "b")
        settled_memory(server, current, time.monotonic() + t.WAIT)
        parent, children = t.processes(server)
        rows = [(pid, process_memory(pid)) for pid in [parent] + children]
        for pid, m in rows:
            note("pid %d (%s): Rss %d KiB, Pss %d KiB, Pss_Anon %d KiB, Pss_Shmem %d KiB "
                 "(file %d KiB)" % (pid, "parent" if pid == parent else process_name(pid),
                                    m["Rss"], m["Pss"], m["Pss_Anon"], m["Pss_Shmem"], size_kib))
        if not SANITIZED:
            self.assertEqual([(pid, m) for pid, m in rows if m["Pss_Anon"] > size_kib // 4], [])
        self.assertLessEqual(sum(t.segment_pss_kib(pid) for pid, _ in rows), size_kib + 8)
        self.assertEqual(server.unexpected_log_lines(), [])

    def test_a_file_over_4_gib_is_refused_before_copying(self):
        """(e) A sparse 5 GiB file with a sound header: refused once with its size named,
        at once, with nothing copied; the version in use answers on."""
        files = h.Root()
        self.addCleanup(files.remove)
        a = t.write_version(files.file("a.bin"), "a")
        server = self.start(a)
        (segment,) = t.segments(server)
        huge = self.root.file("huge.bin")
        with open(a, "rb") as f, open(huge, "wb") as out:
            out.write(f.read(4096))
            out.truncate(5 << 30)
        used = shm_used()
        started = time.monotonic()
        os.rename(huge, self.live)
        pattern = (r"OrvaneAutoReload: the new version of %s \(5368709120 bytes, modified [^)]*\)"
                   r" is refused: it is 5368709120 bytes, larger than the 4 GiB that the "
                   r"format's 32-bit offsets address; the database loaded before stays in use"
                   % re.escape(self.live))
        deadline = started + t.WAIT
        while not re.search(pattern, h.Httpd._read(server.error_log)):
            self.assertLess(time.monotonic(), deadline, h.Httpd._read(server.error_log))
            self.assertLess(shm_used() - used, 1 << 30)
            time.sleep(0.05)
        note("5 GiB file refused %.2f s after the rename" % (time.monotonic() - started))
        for _ in range(3 * INTERVAL * 10):
            self.assertEqual(t.letter_of(server), "AA")
            time.sleep(0.1)
        self.assertEqual(t.segments(server), [segment])
        self.assertLess(shm_used() - used, 1 << 30)
        lines = [line for line in server.new_log_lines() if re.search(pattern, line)]
        self.assertEqual(len(lines), 1, lines)
        self.assertEqual(server.unexpected_log_lines([pattern]), [])

    def test_a_large_file_costs_requests_nothing(self):
        """(f) A file of 150 MiB and more: while it is copied and verified under wrk, no
        request takes 100 ms; placed while no request arrives, it is in use within two
        intervals and the load time, for the very first request after that."""
        files = h.Root()
        self.addCleanup(files.remove)
        large = write_large(files.file("large.bin"))
        self.assertGreaterEqual(os.path.getsize(large), 150 << 20)
        server = self.start(large, extra='<Location "/orvane-status">\n'
                                         '  SetHandler orvane-status\n</Location>\n')
        (current,) = t.segments(server)

        wrk = subprocess.Popen(
            ["wrk", "-t", "2", "-c", "4", "-d", "8s", "--timeout", "10s",
             "http://127.0.0.1:%d/index.txt" % self.root.port],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        time.sleep(1)
        self.place(large)
        current, _ = wait_published(server, current)
        out, _ = wrk.communicate(timeout=60)
        longest = wrk_longest_ms(out)
        note("longest request while a %d MiB file was reloaded: %.1f ms; load %.0f ms" % (
            os.path.getsize(large) >> 20, longest, load_seconds(current) * 1000))
        self.assertNotRegex(out, r"Non-2xx|Socket errors")
        if not SANITIZED:
            self.assertLess(longest, 100, out)

        time.sleep(2 * INTERVAL)  # no request from here on
        placed = time.monotonic()
        self.place(large)
        modified = int(os.stat(self.live).st_mtime)
        current, published = wait_published(server, current)
        load = load_seconds(current)
        note("placed with no request: published %.2f s later (load %.2f s)" % (
            published - placed, load))
        if not SANITIZED:
            # Two intervals, the load, and a busy machine's slack.
            self.assertLessEqual(published - placed, 2 * INTERVAL + load + 2, load)
        response = server.request("/orvane-status?json")
        self.assertEqual(response.status, 200)
        shown = re.search(r'"modified": *"([^"]+)"', response.body.decode())
        self.assertEqual(shown.group(1),
                         time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(modified)))
        self.assertEqual(server.unexpected_log_lines(), [])


def process_memory(pid):
    """Rss, Pss, Pss_Anon and Pss_Shmem of pid in KiB."""
    with open("/proc/%d/smaps_rollup" % pid) as f:
        text = f.read()
    return {k: int(re.search(r"^%s:\s+(\d+) kB" % k, text, re.M).group(1))
            for k in ("Rss", "Pss", "Pss_Anon", "Pss_Shmem")}


def process_name(pid):
    """What a child of the server is: one that serves (it maps a segment), or another, such as
    mod_cgid's daemon."""
    return "child" if t.mapped_segments(pid) else "child that maps no segment"


def shm_used():
    st = os.statvfs("/dev/shm")
    return (st.f_blocks - st.f_bfree) * st.f_frsize


def wrk_longest_ms(out):
    m = re.search(r"Latency\s+\S+\s+\S+\s+([\d.]+)(us|ms|s)\b", out)
    if m is None:
        raise AssertionError("no latency in wrk's output:\n" + out)
    return float(m.group(1)) * {"us": 0.001, "ms": 1, "s": 1000}[m.group(2)]


if __name__ == "__main__":
    unittest.main()

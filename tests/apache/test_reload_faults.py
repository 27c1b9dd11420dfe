"""OrvaneAutoReload when the machine or the children's user works against it (ORVANE_MPM event
or prefork), with Apache started as root and `User www-data`: a /dev/shm without room (a
tmpfs of the server's own, in a mount namespace of its own, never the machine's), the shared
version number rewritten by the children's user, and a restart while the file in place is
one that reloading refused. The server serves on in every case, says why once, and takes up
reloading again when it can. Skipped unless the tests run as root and www-data exists."""

import os
import re
import shutil
import signal
import struct
import subprocess
import time
import unittest

import orvane_httpd as h
import test_auto_reload as t

NO_ROOM = r"\(28\)No space left on device: OrvaneAutoReload: "
NO_FOLDER = NO_ROOM + r"cannot make a folder for its copies in /dev/shm; "
NO_FIRST_SEGMENT = NO_ROOM + r"cannot copy %s into "


def run_as_children_user(script, *arguments):
    """Runs a Python script as the children's user; its standard output."""
    uid, gid = t.children_user()

    def drop():
        os.setgroups([])
        os.setgid(gid)
        os.setuid(uid)

    r = subprocess.run(["/usr/bin/python3", "-c", script] + [str(a) for a in arguments],
                       preexec_fn=drop, capture_output=True, text=True, timeout=60, cwd="/")
    if r.returncode != 0:
        raise AssertionError(r.stderr)
    return r.stdout


FILL = r"""
import os, sys
made = 0
while True:
    try:
        os.close(os.open("%s/fill.%d" % (sys.argv[1], made), os.O_CREAT | os.O_WRONLY, 0o600))
    except OSError:
        break
    made += 1
print(made)
"""

WRITE_WORD = r"""
import os, sys
pid, address, number = (int(a) for a in sys.argv[1:])
fd = os.open("/proc/%d/mem" % pid, os.O_RDWR)
os.pwrite(fd, number.to_bytes(8, "little"), address)
print("written")
"""


def fill_inodes(server):
    """Takes every free inode of the server's /dev/shm, as the children's user would (from
    inside the server's mount namespace); how many it took."""
    uid, gid = t.children_user()
    r = subprocess.run(["nsenter", "--target", str(server.process.pid), "--mount",
                        "--setuid", str(uid), "--setgid", str(gid),
                        "/usr/bin/python3", "-c", FILL, "/dev/shm"],
                       capture_output=True, text=True, timeout=60, cwd="/")
    if r.returncode != 0:
        raise AssertionError(r.stderr)
    return int(r.stdout)


def empty_fill(server):
    for name in os.listdir(server.shm_path()):
        if name.startswith("fill."):
            os.unlink(server.shm_path(name))


def version_word(pid, number):
    """The address in pid of the shared word that holds number, the version in use: a shared
    page of its own whose first eight bytes are number and the rest of its line zeros."""
    found = []
    with open("/proc/%d/maps" % pid) as maps, open("/proc/%d/mem" % pid, "rb") as mem:
        for line in maps:
            parts = line.split()
            start, end = (int(x, 16) for x in parts[0].split("-"))
            if parts[1] != "rw-s" or end - start != 4096 or "/dev/zero" not in line:
                continue
            mem.seek(start)
            head = mem.read(64)
            if struct.unpack_from("<Q", head)[0] == number and head[8:] == bytes(56):
                found.append(start)
    if len(found) != 1:
        raise AssertionError("no single word holds %d in %d: %r" % (number, pid, found))
    return found[0]


def serving_child(server):
    """A child that maps the server's segment (under event, not mod_cgid's daemon)."""
    for pid in t.processes(server)[1]:
        if any(not m.endswith(" (deleted)") for m in t.mapped_segments(pid)):
            return pid
    raise AssertionError("no child maps a segment")


@unittest.skipUnless(t.children_user(), "needs root and the user www-data")
class Faults(t.TwoVersions):

    def assertLoggedOnce(self, pattern, lines):
        found = [line for line in lines if re.search(pattern, line)]
        self.assertEqual(len(found), 1, (pattern, lines))

    def test_no_room_in_dev_shm_at_start_up(self):
        """No inode left (no folder can be made) or too little space (no segment): the
        server starts, answers from its own copy, says why once, and takes the next version
        once there is room."""
        cases = [
            ("no inode", "size=64m,nr_inodes=1", "nr_inodes=64", NO_FOLDER),
            ("no space", "size=4k,nr_inodes=64", "size=64m", None),
        ]
        for name, mount, room, pattern in cases:
            with self.subTest(name):
                server = self.start(shm=mount)
                pattern = pattern or NO_FIRST_SEGMENT % re.escape(self.live)
                self.assertEqual(t.letter_of(server), "AA")
                for _ in range(20):  # several checks with no room: nothing more is said
                    self.assertEqual(t.letter_of(server), "AA")
                    time.sleep(0.1)
                server.remount_shm(room)
                t.replace_by_rename(self.b, self.live)
                t.wait_for(server, "b")
                self.assertEqual(len(t.segments(server)), 1)
                lines = server.new_log_lines()
                self.assertLoggedOnce(pattern, lines)
                self.assertEqual(h.unexpected_lines(lines, [pattern]), [])
                server.stop()

    def test_dev_shm_full_at_a_restart(self):
        """The children's user takes every free inode, and holds on to those the old
        configuration's folder frees (as a loop taking every freed inode would): a graceful
        restart and a restart each leave the server serving, with one warning, and the next
        version is taken once there is room."""
        server = self.start(shm="size=64m,nr_inodes=32")
        for name, sig in (("graceful restart", signal.SIGUSR1), ("restart", signal.SIGHUP)):
            with self.subTest(name):
                # Until no process maps a version before the one in use: its inode would be
                # freed while /dev/shm is full.
                deadline = time.monotonic() + t.WAIT
                while any(m.endswith(" (deleted)") for pid in sum(t.processes(server)[1:], [])
                          for m in t.mapped_segments(pid)):
                    self.assertLess(time.monotonic(), deadline)
                    time.sleep(0.1)
                held = []
                for folder in t.segment_folders(server.pid(), server.shm_path()):
                    held += [os.open(os.path.join(folder, n), os.O_PATH)
                             for n in os.listdir(folder)]
                    held.append(os.open(folder, os.O_PATH))
                try:
                    self.assertGreater(fill_inodes(server), 0)
                    server.graceful(sig=sig)
                    self.assertEqual(t.letter_of(server), "AA")
                finally:
                    for fd in held:
                        os.close(fd)
                empty_fill(server)
                t.replace_by_rename(self.b, self.live)
                t.wait_for(server, "b")
                lines = server.new_log_lines()
                self.assertLoggedOnce(NO_FOLDER, lines)
                self.assertEqual(h.unexpected_lines(lines, [NO_FOLDER]), [])
                shutil.copyfile(self.a, self.live + ".next")
                os.rename(self.live + ".next", self.live)
                t.wait_for(server, "a")

    def test_a_version_without_room_is_tried_again(self):
        """/dev/shm holds the version in use but not a second one beside it: the new version
        waits, said once, and is taken at the next check after room is made, without the file
        being touched."""
        server = self.start(shm="size=64m,nr_inodes=64")
        (segment,) = t.segments(server)
        server.remount_shm("size=%d" % (os.path.getsize(segment) * 3 // 2))
        t.replace_by_rename(self.b, self.live)
        pattern = (r"OrvaneAutoReload: the new version of %s \(\d+ bytes, modified [^)]*\) "
                   r"cannot be copied into shared memory: No space left on device; "
                   % re.escape(self.live))
        t.wait_for_log(server, pattern)
        for _ in range(30):  # several more checks
            self.assertEqual(t.letter_of(server), "AA")
            time.sleep(0.1)
        server.remount_shm("size=64m")
        t.wait_for(server, "b")
        lines = server.new_log_lines()
        self.assertLoggedOnce(pattern, lines)
        self.assertEqual(h.unexpected_lines(lines, [pattern]), [])

    def test_a_rewritten_version_number(self):
        """With CoreDumpDirectory the children are dumpable, and the children's user can
        write the version word through /proc/PID/mem. A number the parent has not published
        yet, or never will: the children answer on from the version they have, and the parent
        publishes, removes and numbers its versions from its own record alone."""
        os.makedirs(self.files.file("cores"), mode=0o777, exist_ok=True)
        os.chmod(self.files.file("cores"), 0o777)
        server = self.start(extra="CoreDumpDirectory %s\n" % self.files.file("cores"))
        t.replace_by_rename(self.b, self.live)
        t.wait_for(server, "b")
        child = serving_child(server)
        word = version_word(child, 2)
        # The parent's next version is 3; then a number it never reaches.
        for forged, letter, source in ((3, "a", self.a), (2 ** 64 - 1, "b", self.b)):
            with self.subTest(forged=forged):
                self.assertEqual(run_as_children_user(WRITE_WORD, child, word, forged),
                                 "written\n")
                for _ in range(20):
                    self.assertIn(t.letter_of(server), ("AA", "BB"))
                    time.sleep(0.05)
                t.replace_by_rename(source, self.live)
                t.wait_for(server, letter)
                deadline = time.monotonic() + t.WAIT
                while len(t.segments(server)) != 1:
                    self.assertLess(time.monotonic(), deadline, t.segments(server))
                    time.sleep(0.1)
        self.assertEqual(server.unexpected_log_lines(), [])

    def test_a_restart_while_a_refused_version_is_in_place(self):
        """A version reloading refused (damaged, cut short, or removed) is still in place when
        the parent gets SIGUSR1 or SIGHUP (as scripts send them, without a configuration
        test): the verified version from before serves on across the restart, with one error
        line naming the file and the reason, and the next good version is taken. A cold start
        over the same file stays a configuration error."""
        with open(self.b, "rb") as f:
            data = f.read()
        version = r"the new version of %s \(\d+ bytes, modified [^)]*\) "
        kept = (r"; the version loaded before the restart \(\d+ bytes, modified [^)]*\) "
                r"stays in use")
        # (what spoils the file, the signal, the check's line, the reason at the restart)
        cases = [
            ("damaged", signal.SIGUSR1, data[:-100], version + r"is damaged: .*text",
             r"the file is damaged: .*text.*"),
            ("cut short", signal.SIGHUP, data[:len(data) // 2],
             version + r"is refused: its IPv4 table", r"its IPv4 table .* inside the file.*"),
            ("removed", signal.SIGUSR1, None,
             r"No such file or directory: OrvaneAutoReload: %s cannot be read",
             r"No such file or directory"),
        ]
        for name, sig, spoiled, refused, restarted in cases:
            with self.subTest(name):
                server = self.start()
                path = re.escape(self.live)
                refused = refused % path
                restarted = r"\[Orvane:error\].* OrvaneAutoReload: %s: %s%s" % (path, restarted,
                                                                             kept)
                if spoiled is None:
                    os.unlink(self.live)
                else:
                    with open(self.live + ".bad", "wb") as f:
                        f.write(spoiled)
                    os.rename(self.live + ".bad", self.live)
                t.wait_for_log(server, refused)
                server.graceful(sig=sig)
                for _ in range(30):  # several checks after the restart: nothing more is said
                    self.assertEqual(t.letter_of(server), "AA")
                    time.sleep(0.1)
                lines = server.new_log_lines()
                self.assertLoggedOnce(refused, lines)
                self.assertLoggedOnce(restarted, lines)
                self.assertEqual(h.unexpected_lines(lines, [refused, restarted]), [])
                if spoiled is not None:
                    status, out, err = h.run_apache("-t", "-f", server.conf)
                    self.assertNotEqual(status, 0)
                    self.assertIn("Error opening dbFile! %s" % self.live, out + err)
                t.replace_by_rename(self.b, self.live)
                t.wait_for(server, "b")
                self.assertEqual(server.unexpected_log_lines(), [])
                server.stop()


if __name__ == "__main__":
    unittest.main()

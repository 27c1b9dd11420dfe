"""OrvaneAutoReload against the children's user (ORVANE_MPM event or prefork): with Apache
started as root and `User www-data`, nothing that runs as www-data (a CGI script, an
in-process interpreter's page) can change, plant or block what the processes answer from;
and a killed server's segments are removed by the next server of its configuration.
Skipped unless the tests run as root and www-data exists."""

import json
import os
import shutil
import signal
import subprocess
import time
import unittest

import orvane_httpd as h
import test_auto_reload as t

# Runs in a process of the children's user: tries each (name, action, arguments) and prints
# which succeeded.
ATTEMPTS = r"""
import json, os, sys
attempts = json.loads(sys.argv[1])
def act(action, a):
    if action == "create":
        os.close(os.open(a[0], os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o644))
    elif action == "mkdir":
        os.mkdir(a[0])
    elif action == "link":
        os.link(a[0], a[1])
    elif action == "symlink":
        os.symlink(a[0], a[1])
    elif action == "rename":
        os.rename(a[0], a[1])
    elif action == "unlink":
        os.unlink(a[0])
    elif action == "rmdir":
        os.rmdir(a[0])
    elif action == "chmod":
        os.chmod(a[0], 0o666)
    elif action == "open_write":
        os.close(os.open(a[0], os.O_WRONLY))
    elif action == "open_read_write":
        os.close(os.open(a[0], os.O_RDWR))
    elif action == "truncate":
        os.truncate(a[0], 0)
    elif action == "list":
        os.listdir(a[0])
    elif action == "plant":
        # a file of the given bytes at a[0], read-only, as a segment would be
        with open(a[1], "rb") as f:
            data = f.read()
        with open(a[0], "wb") as f:
            f.write(data)
        os.chmod(a[0], 0o444)
    elif action == "plant_folder":
        os.mkdir(a[0], 0o711)
        os.chmod(a[0], 0o711)
results = []
for name, action, arguments in attempts:
    try:
        act(action, arguments)
        results.append([name, "succeeded"])
    except OSError as e:
        results.append([name, e.strerror])
print(json.dumps(results))
"""


def as_children_user(attempts):
    """[(name, outcome)] of each attempt made as the children's user."""
    uid, gid = t.children_user()

    def drop():
        os.setgroups([])
        os.setgid(gid)
        os.setuid(uid)

    r = subprocess.run(["/usr/bin/python3", "-c", ATTEMPTS, json.dumps(attempts)],
                       preexec_fn=drop, capture_output=True, text=True, timeout=60, cwd="/")
    if r.returncode != 0:
        raise AssertionError(r.stderr)
    return [tuple(x) for x in json.loads(r.stdout)]


@unittest.skipUnless(t.children_user(), "needs root and the user www-data")
class ChildrenUser(t.TwoVersions):

    def plant_cleanup(self, *paths):
        def remove():
            for p in paths:
                if os.path.isdir(p) and not os.path.islink(p):
                    shutil.rmtree(p, ignore_errors=True)
                elif os.path.lexists(p):
                    os.unlink(p)
        self.addCleanup(remove)

    def test_nothing_where_the_segments_live_can_be_changed(self):
        """(a) Create, link, symlink, rename over, remove, make writable or open for writing
        anything in the folder, the folder itself, or any image a process maps: every
        attempt fails."""
        server = self.start()
        t.replace_by_rename(self.b, self.live)
        t.wait_for(server, "b")
        (folder,) = t.segment_folders(server.pid())
        (segment,) = t.segments(server)
        mapped = set()
        for pid in t.processes(server)[1]:
            mapped |= {m for m in t.mapped_segments(pid) if not m.endswith(" (deleted)")}
        self.assertEqual(mapped, {segment})
        outside = "/dev/shm/orvane-test-%d" % os.getpid()
        self.plant_cleanup(outside, folder + ".moved")
        attempts = [
            ("create in the folder", "create", [folder + "/1.0.99"]),
            ("make a folder in it", "mkdir", [folder + "/sub"]),
            ("link a segment beside itself", "link", [segment, folder + "/linked"]),
            ("symlink in the folder", "symlink", ["/etc/passwd", folder + "/0.99"]),
            ("list the folder", "list", [folder]),
            ("make a file outside", "create", [outside]),
            ("rename a file over a segment", "rename", [outside, segment]),
            ("remove a segment", "unlink", [segment]),
            ("make a segment writable", "chmod", [segment]),
            ("open a segment for writing", "open_write", [segment]),
            ("open a segment to read and write", "open_read_write", [segment]),
            ("truncate a segment", "truncate", [segment]),
            ("rename the folder", "rename", [folder, folder + ".moved"]),
            ("remove the folder", "rmdir", [folder]),
            ("make the folder writable", "chmod", [folder]),
        ]
        for pid in t.processes(server)[1]:
            attempts.append(("write child %d's memory" % pid, "open_write", ["/proc/%d/mem" % pid]))
            maps = "/proc/%d/map_files" % pid
            try:
                for entry in os.listdir(maps):
                    if os.readlink(os.path.join(maps, entry)) == segment:
                        attempts.append(("open child %d's mapping for writing" % pid,
                                         "open_read_write", [os.path.join(maps, entry)]))
            except OSError:
                pass
        results = as_children_user(attempts)
        succeeded = [(name, outcome) for name, outcome in results
                     if outcome == "succeeded" and name != "make a file outside"]
        self.assertEqual(succeeded, [])
        self.assertEqual(t.segments(server), [segment])
        self.assertEqual(t.letter_of(server), "BB")
        self.assertEqual(server.unexpected_log_lines(), [])

    def test_planting_changes_no_answer_and_blocks_no_version(self):
        """(b) Before a reload, www-data plants what it can: folders beside the server's
        with the names its segments would have, holding copies of the old version, and the
        names earlier versions of the module trusted for the new file, with .part and .bad
        beside them. The reload is taken, every answer is from a whole version the parent
        made, and nothing is logged."""
        server = self.start()
        pid = server.pid()
        (folder,) = t.segment_folders(pid)
        (old,) = t.segments(server)
        incoming = self.live + ".new"
        shutil.copyfile(self.b, incoming)
        st = os.stat(incoming)
        trusted_before = "/dev/shm/orvane.%d.%x.%x.%x.%x.%09d" % (
            pid, st.st_dev, st.st_ino, st.st_size, int(st.st_mtime), st.st_mtime_ns % 10 ** 9)
        beside = [folder[:-32] + "%032x" % k for k in range(3)]
        attempts, planted = [], []
        for b in beside:
            attempts.append(("folder " + b, "plant_folder", [b]))
            for n in range(1, 6):
                attempts.append(("segment", "plant", ["%s/0.%d" % (b, n), old]))
            planted.append(b)
        for suffix in ("", ".part", ".bad"):
            attempts.append(("old name" + suffix, "plant", [trusted_before + suffix, self.a]))
            planted.append(trusted_before + suffix)
        self.plant_cleanup(*planted)
        results = as_children_user(attempts)
        self.assertEqual([r for r in results if r[1] != "succeeded"], [])

        os.rename(incoming, self.live)
        deadline = time.monotonic() + t.WAIT
        answers = []
        while answers[-4:] != ["BB"] * 4:
            self.assertLess(time.monotonic(), deadline, answers[-10:])
            answers.append(t.letter_of(server))
            time.sleep(0.05)
        self.assertLessEqual(set(answers), {"AA", "BB"})
        (now,) = os.listdir(folder)
        self.assertNotEqual(os.path.join(folder, now), old)
        self.assertEqual(server.unexpected_log_lines(), [])

    def test_a_killed_server_leaves_nothing_behind(self):
        """(d) kill -9 of the parent leaves its folder; the next server of the same
        configuration removes it when it starts (and what www-data planted under the
        killed server's name it leaves alone, a link into a folder of root's included), and
        its own when it stops."""
        server = self.start()
        t.replace_by_rename(self.b, self.live)
        t.wait_for(server, "b")
        pid, children = t.processes(server)
        (folder,) = t.segment_folders(pid)
        os.kill(pid, signal.SIGKILL)
        server.process.wait(timeout=20)
        # The children notice in their own time; the test ends them, as it started them.
        deadline = time.monotonic() + 5
        while any(os.path.exists("/proc/%d" % c) for c in children):
            if time.monotonic() > deadline:
                for c in children:
                    try:
                        os.kill(c, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
            time.sleep(0.1)
        self.assertTrue(os.path.isdir(folder))

        kept = h.Root()
        self.addCleanup(kept.remove)
        kept.write("keep", "root's\n")
        prefix = folder[:folder.rindex(".")] + "."
        planted_folder, planted_link = prefix + "planted", prefix + "link"
        self.plant_cleanup(planted_folder, planted_link)
        results = as_children_user([
            ("folder", "plant_folder", [planted_folder]),
            ("in it", "plant", [planted_folder + "/0.1", self.a]),
            ("link", "symlink", [kept.path, planted_link]),
        ])
        self.assertEqual([r for r in results if r[1] != "succeeded"], [])

        again = h.Httpd(self.root, t.server_body(self.live))
        again.start()
        try:
            self.assertFalse(os.path.exists(folder))
            self.assertTrue(os.path.exists(planted_folder + "/0.1"))
            self.assertTrue(os.path.exists(kept.file("keep")))
            self.assertEqual(t.letter_of(again), "BB")
            mine = t.segment_folders(again.pid())
            self.assertEqual(len(mine), 1)
        finally:
            again.stop()
        self.assertFalse(os.path.exists(mine[0]))
        self.assertEqual([n for n in os.listdir("/dev/shm")
                          if n.startswith(os.path.basename(prefix))],
                         sorted(os.path.basename(p) for p in (planted_link, planted_folder)))


if __name__ == "__main__":
    unittest.main()

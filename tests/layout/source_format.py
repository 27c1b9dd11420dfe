#!/usr/bin/env python3
"""Every C and C++ source of the tree is laid out as .clang-format says, so that a change
shows only what it changes and no reformatting rides along with it."""

import os
import re
import shutil
import subprocess
import sys
import unittest

SOURCE = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__),
                                                                 "..", "..")
SKIP = re.compile(r"^(build.*|\.git|\.demo|__pycache__|node_modules)$")
SUFFIXES = (".c", ".cc", ".cpp", ".h")


def sources():
    """The tracked sources in a git checkout; elsewhere (an unpacked source package) every
    source outside the build folders, which CMake marks with its cache."""
    tracked = subprocess.run(["git", "-C", SOURCE, "ls-files", "-z", "--", "*.c", "*.cc",
                              "*.cpp", "*.h"], capture_output=True)
    if tracked.returncode == 0 and os.path.exists(os.path.join(SOURCE, ".git")):
        for name in tracked.stdout.decode().split("\0"):
            if name:
                yield os.path.join(SOURCE, name)
        return
    for folder, folders, files in os.walk(SOURCE):
        folders[:] = sorted(f for f in folders if not SKIP.match(f) and
                            not os.path.exists(os.path.join(folder, f, "CMakeCache.txt")))
        for name in sorted(files):
            if name.endswith(SUFFIXES):
                yield os.path.join(folder, name)


class SourceFormat(unittest.TestCase):
    @unittest.skipUnless(shutil.which("clang-format"), "clang-format is not installed")
    def test_every_source_follows_clang_format(self):
        paths = list(sources())
        self.assertGreater(len(paths), 0)
        differ = []
        # In groups, so that one command line never grows past the system's limit.
        for start in range(0, len(paths), 50):
            group = paths[start:start + 50]
            done = subprocess.run(["clang-format", "--dry-run", "-Werror", *group],
                                  capture_output=True, text=True, cwd=SOURCE)
            if done.returncode != 0:
                differ += sorted({os.path.relpath(line.split(":", 1)[0], SOURCE)
                                  for line in done.stderr.splitlines()
                                  if ": error:" in line})
        self.assertEqual(differ, [], "run clang-format -i on these files")


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/env python3
"""Checks of the tree's own files that no build step makes: a merge left half done (its
conflict markers committed) and a shell script that does not parse both pass a build, and
fail only when someone runs the script (make demo, an install, CI)."""

import os
import re
import subprocess
import sys
import unittest

SOURCE = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__),
                                                                 "..", "..")
# The folders of the tree that the project writes by hand; build folders stay out.
FOLDERS = ["engine", "published", "module", "tools", "tests", "bench", "fuzz", "scripts",
           "man", "debian", "docs", ".ci"]
MARKER = re.compile(r"^(<{7}|>{7})( |$)", re.MULTILINE)


def tree_files():
    for name in sorted(os.listdir(SOURCE)):
        if os.path.isfile(os.path.join(SOURCE, name)):
            yield name
    for folder in FOLDERS:
        for top, dirs, files in os.walk(os.path.join(SOURCE, folder)):
            dirs[:] = sorted(d for d in dirs if not d.startswith(("build", "__pycache__")))
            for name in sorted(files):
                yield os.path.relpath(os.path.join(top, name), SOURCE)


def text_of(path):
    with open(os.path.join(SOURCE, path), "rb") as f:
        data = f.read()
    if b"\0" in data:
        return None
    return data.decode("utf-8", errors="replace")


class TreeFiles(unittest.TestCase):
    def test_no_file_holds_merge_conflict_markers(self):
        marked = []
        for path in tree_files():
            text = text_of(path)
            if text is None:
                continue
            for match in MARKER.finditer(text):
                marked.append("%s:%d" % (path, text.count("\n", 0, match.start()) + 1))
        self.assertEqual(marked, [])

    def test_every_shell_script_parses(self):
        broken = []
        for path in tree_files():
            text = text_of(path)
            if text is None or not (path.endswith(".sh") or text.startswith("#!/usr/bin/env bash")
                                    or text.startswith("#!/bin/bash")):
                continue
            done = subprocess.run(["bash", "-n", os.path.join(SOURCE, path)],
                                  capture_output=True, text=True)
            if done.returncode != 0:
                broken.append("%s: %s" % (path, done.stderr.strip()))
        self.assertEqual(broken, [])


if __name__ == "__main__":
    unittest.main()

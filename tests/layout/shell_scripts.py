#!/usr/bin/env python3
"""Every shell script of the tree parses (bash -n): a script that does not parse passes the
build and fails only when someone runs it (make demo, an install, CI)."""

import os
import re
import subprocess
import sys
import unittest

SOURCE = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__),
                                                                 "..", "..")
SKIP = re.compile(r"^(build.*|\.git|\.demo|__pycache__|node_modules)$")
BASH = re.compile(rb"^#!\s*(/usr/bin/env\s+bash|/bin/bash)\b")


def shell_scripts():
    for folder, folders, files in os.walk(SOURCE):
        folders[:] = sorted(f for f in folders if not SKIP.match(f))
        for name in sorted(files):
            path = os.path.join(folder, name)
            if name.endswith(".sh"):
                yield path
                continue
            try:
                with open(path, "rb") as f:
                    first = f.readline(200)
            except OSError:
                continue
            if BASH.match(first):
                yield path


class ShellScripts(unittest.TestCase):
    def test_every_shell_script_parses(self):
        checked, broken = 0, []
        for path in shell_scripts():
            checked += 1
            done = subprocess.run(["bash", "-n", path], capture_output=True, text=True)
            if done.returncode != 0:
                broken.append("%s: %s" % (os.path.relpath(path, SOURCE), done.stderr.strip()))
        self.assertGreater(checked, 0)
        self.assertEqual(broken, [])


if __name__ == "__main__":
    unittest.main()

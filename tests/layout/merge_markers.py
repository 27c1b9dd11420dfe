#!/usr/bin/env python3
"""No file of the tree holds the markers of an unresolved merge: a script or a source that
carries them fails only when someone runs that very path (the demo did)."""

import os
import re
import sys
import unittest

SOURCE = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__),
                                                                 "..", "..")
MARKER = re.compile(rb"^(<<<<<<<|>>>>>>>) ", re.MULTILINE)
SKIP = re.compile(r"^(build.*|\.git|\.demo|__pycache__)$")


class MergeMarkers(unittest.TestCase):
    def test_no_file_holds_merge_markers(self):
        found = []
        for folder, folders, files in os.walk(SOURCE):
            folders[:] = [f for f in folders if not SKIP.match(f)]
            for name in files:
                path = os.path.join(folder, name)
                try:
                    with open(path, "rb") as f:
                        data = f.read(4 << 20)
                except OSError:
                    continue
                match = MARKER.search(data)
                if match:
                    line = data.count(b"\n", 0, match.start()) + 1
                    found.append("%s:%d" % (os.path.relpath(path, SOURCE), line))
        self.assertEqual(found, [])


if __name__ == "__main__":
    unittest.main()

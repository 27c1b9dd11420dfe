#!/usr/bin/env python3
"""The arrows of the tree point down: each folder includes only the folders below it.
engine/ at the bottom, published/ on it, module/ and builder/ on both and never on each
other; tools/, the commands, on builder/ and the two below, and never on module/. A file
that includes a folder it may not use is listed with the line. Of engine/, callers include
only the public headers that engine/CMakeLists.txt exports."""

import os
import re
import sys
import unittest

SOURCE = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__),
                                                                 "..", "..")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/', re.MULTILINE)
MAY_USE = {
    "engine": {"engine"},
    "published": {"published", "engine"},
    "module": {"module", "published", "engine"},
    "builder": {"builder", "published", "engine"},
    "tools": {"tools", "builder", "published", "engine"},
}
# Above every arrow: they may reach any folder (and, for tests and fuzzers, the internals).
ON_TOP = {"tests", "bench", "fuzz"}


def sources(folder):
    """(name, text) of each C++ file of folder, by name."""
    for name in sorted(os.listdir(os.path.join(SOURCE, folder))):
        if name.endswith((".cpp", ".h")):
            with open(os.path.join(SOURCE, folder, name), encoding="utf-8") as f:
                yield name, f.read()


class IncludeArrows(unittest.TestCase):
    def test_each_folder_includes_only_what_lies_below_it(self):
        wrong = []
        for folder, allowed in MAY_USE.items():
            for name, text in sources(folder):
                for match in INCLUDE.finditer(text):
                    if match.group(1) not in allowed:
                        line = text.count("\n", 0, match.start()) + 1
                        wrong.append("%s/%s:%d includes %s/" % (folder, name, line,
                                                                match.group(1)))
        self.assertEqual(wrong, [])

    def test_every_folder_of_sources_has_its_arrows(self):
        # A new folder left out of MAY_USE would pass the check above unread.
        unplaced = []
        for folder in sorted(os.listdir(SOURCE)):
            path = os.path.join(SOURCE, folder)
            if (folder.startswith(".") or folder in MAY_USE or folder in ON_TOP
                    or not os.path.isdir(path)):
                continue
            if any(name.endswith((".cpp", ".h")) for name in os.listdir(path)):
                unplaced.append(folder + "/")
        self.assertEqual(unplaced, [])


ENGINE_INCLUDE = re.compile(r'^\s*#\s*include\s+"engine/([a-z_]+\.h)"', re.MULTILINE)
PUBLIC_LIST = re.compile(r"set\(ORVANE_PUBLIC_HEADERS([^)]*)\)")


class EnginePublicFace(unittest.TestCase):
    def test_callers_include_only_the_public_headers(self):
        with open(os.path.join(SOURCE, "engine", "CMakeLists.txt"), encoding="utf-8") as f:
            public = set(PUBLIC_LIST.search(f.read()).group(1).split())
        self.assertIn("orvane.h", public)
        wrong = []
        for folder in ("published", "module", "builder", "tools", "bench"):
            for name, text in sources(folder):
                if name == "compare_bench.cpp":
                    continue  # the floor benchmark reads the file format on purpose
                for match in ENGINE_INCLUDE.finditer(text):
                    if match.group(1) not in public:
                        line = text.count("\n", 0, match.start()) + 1
                        wrong.append("%s/%s:%d includes engine/%s" % (folder, name, line,
                                                                     match.group(1)))
        self.assertEqual(wrong, [])

    def test_public_headers_include_only_public_headers(self):
        with open(os.path.join(SOURCE, "engine", "CMakeLists.txt"), encoding="utf-8") as f:
            public = set(PUBLIC_LIST.search(f.read()).group(1).split())
        wrong = []
        for name in sorted(public):
            with open(os.path.join(SOURCE, "engine", name), encoding="utf-8") as f:
                text = f.read()
            wrong += ["engine/%s includes engine/%s" % (name, m.group(1))
                      for m in ENGINE_INCLUDE.finditer(text) if m.group(1) not in public]
        self.assertEqual(wrong, [])


if __name__ == "__main__":
    unittest.main()

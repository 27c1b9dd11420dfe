#!/usr/bin/env python3
"""The arrows of the tree point down: each folder includes only the folders below it.
include/ (the engine's public headers, include/orvane/) at the bottom, engine/ on it;
published/ on include/; module/ and builder/ on both and never on each other; tools/, the
commands, on builder/ and the two below, and never on module/. The engine's internals
(engine/*.h) are included by engine/ itself and by the engine's unit tests only. A file that
includes a folder it may not use is listed with the line.

Quoted includes are resolved as the build resolves them: include/ first (what the engine
gives every caller), then the source root (module/..., engine/..., tests/...). Others (the
httpd and APR headers) are not ours and are skipped."""

import os
import re
import sys
import unittest

SOURCE = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__),
                                                                 "..", "..")
SOURCE = os.path.abspath(SOURCE)
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
MAY_USE = {
    "include": {"include"},
    "engine": {"engine", "include"},
    "published": {"published", "include"},
    "module": {"module", "published", "include"},
    "builder": {"builder", "published", "include"},
    "tools": {"tools", "builder", "published", "include"},
}
# Above every arrow: they may reach any folder, the engine's internals only where
# ENGINE_INSIDERS says.
ON_TOP = {"tests", "bench", "fuzz"}
# Besides engine/: the engine's unit tests, and the floor benchmark, which reads the file
# format in place on purpose.
ENGINE_INSIDERS = ("engine/", "tests/engine/", "bench/compare_bench.cpp")
CXX = (".cpp", ".h", ".c")


def sources(folder):
    """Paths (relative to SOURCE, by name) of the C++ files under folder, at any depth."""
    found = []
    for directory, subfolders, names in os.walk(os.path.join(SOURCE, folder)):
        subfolders.sort()
        for name in names:
            if name.endswith(CXX):
                found.append(os.path.relpath(os.path.join(directory, name), SOURCE))
    return sorted(found)


def read(path):
    with open(os.path.join(SOURCE, path), encoding="utf-8") as f:
        return f.read()


def resolve(name):
    """The file (relative to SOURCE) a quoted include names, as the build finds it; None
    for headers that are not ours."""
    for root in ("include", ""):
        path = os.path.normpath(os.path.join(root, name))
        if os.path.isfile(os.path.join(SOURCE, path)):
            return path
    return None


def includes(path):
    """(line, included file) for each quoted include of ours in path."""
    text = read(path)
    for match in INCLUDE.finditer(text):
        target = resolve(match.group(1))
        if target is not None:
            yield text.count("\n", 0, match.start()) + 1, target


def folder_of(path):
    return path.split(os.sep, 1)[0]


class IncludeArrows(unittest.TestCase):
    def test_each_folder_includes_only_what_lies_below_it(self):
        wrong = []
        for folder, allowed in MAY_USE.items():
            for path in sources(folder):
                for line, target in includes(path):
                    if folder_of(target) not in allowed:
                        wrong.append("%s:%d includes %s" % (path, line, target))
        self.assertEqual(wrong, [])

    def test_only_the_engine_and_its_tests_include_its_internals(self):
        wrong = []
        for folder in sorted(set(MAY_USE) | ON_TOP):
            for path in sources(folder):
                if path.startswith(ENGINE_INSIDERS):
                    continue
                for line, target in includes(path):
                    if folder_of(target) == "engine":
                        wrong.append("%s:%d includes %s" % (path, line, target))
        self.assertEqual(wrong, [])

    def test_every_folder_of_sources_has_its_arrows(self):
        # A new folder left out of MAY_USE would pass the checks above unread. Build folders
        # (a CMakeCache.txt) and links are not sources.
        unplaced = []
        for folder in sorted(os.listdir(SOURCE)):
            path = os.path.join(SOURCE, folder)
            if (folder.startswith(".") or folder in MAY_USE or folder in ON_TOP
                    or not os.path.isdir(path) or os.path.islink(path)
                    or os.path.exists(os.path.join(path, "CMakeCache.txt"))):
                continue
            inner = [os.path.join(path, name) for name in os.listdir(path)]
            names = os.listdir(path) + [name for d in inner
                                        if os.path.isdir(d) and not os.path.islink(d)
                                        for name in os.listdir(d)]
            if any(name.endswith(CXX) for name in names):
                unplaced.append(folder + "/")
        self.assertEqual(unplaced, [])

    def test_public_headers_are_all_in_include(self):
        # The folder is the boundary: a header the engine gives its callers lives there, and
        # nowhere else does a header of the engine's face stand.
        self.assertEqual([p for p in sources("include") if not p.startswith("include/orvane/")],
                         [])
        self.assertIn("include/orvane/orvane.h", sources("include"))


if __name__ == "__main__":
    unittest.main()

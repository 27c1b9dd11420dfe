#!/usr/bin/env python3
"""The arrows of the tree point down: each folder includes only the folders below it.
include/ (the engine's public headers, include/orvane/) at the bottom, engine/ on it;
published/ on include/; module/ and builder/ on both and never on each other; tools/, the
commands, on builder/ and the two below, and never on module/; python/, the Python module,
on published/ and include/. The engine's internals
(engine/*.h) are included by engine/ itself and by the engine's unit tests only, and its
parts for those tests (engine/test_*.h) by the tests alone. A file that includes a folder
it may not use is listed with the line. And no circle: among the files of the folders
above, no unit (a header and the source of the same name, include/orvane/X.h with
engine/X.cpp) reaches itself again through the includes of its files.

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
    "python": {"python", "published", "include"},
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

    def test_only_the_engine_tests_include_its_test_steps(self):
        # engine/test_*.h: the engine's parts for its tests alone, never built into it.
        wrong = []
        for folder in sorted(set(MAY_USE) | ON_TOP):
            for path in sources(folder):
                if path.startswith("tests/engine/"):
                    continue
                for line, target in includes(path):
                    test_part = target.startswith("engine/test_") and target.endswith(".h")
                    if test_part and unit_of(path) != unit_of(target):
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


def unit_of(path):
    """A header and its source are one unit: the source is where the header's promises are
    kept, so what the source includes, the header's users depend on. A public header pairs
    with the engine source of its name, orvane_ left off (orvane_facts.h, facts.cpp)."""
    stem, _ = os.path.splitext(path)
    folder, name = os.path.split(stem)
    if folder == os.path.join("include", "orvane"):
        for source in (name, name[len("orvane_"):] if name.startswith("orvane_") else None):
            if source and os.path.isfile(os.path.join(SOURCE, "engine", source + ".cpp")):
                return os.path.join("engine", source)
    return stem


def circles(folders):
    """Each group of units that reach one another, as the shortest circle through its first
    unit, "a -> b (the include) -> ... -> a", and the group's units."""
    edges = {}
    for folder in folders:
        for path in sources(folder):
            for line, target in includes(path):
                a, b = unit_of(path), unit_of(target)
                if a != b and folder_of(target) in folders:
                    edges.setdefault(a, {}).setdefault(b, "%s:%d" % (path, line))

    def reach(start):
        seen, todo = {start}, [start]
        while todo:
            for b in edges.get(todo.pop(), {}):
                if b not in seen:
                    seen.add(b)
                    todo.append(b)
        return seen

    reached = {unit: reach(unit) for unit in sorted(edges)}
    found, placed = [], set()
    for unit in sorted(edges):
        group = {b for b in reached[unit] if unit in reached.get(b, ())} - {unit}
        if not group or unit in placed:
            continue
        placed |= group | {unit}
        # The shortest way back to unit, through the group.
        trail, ways = None, [[unit]]
        while trail is None:
            ways = [way + [b] for way in ways for b in sorted(edges.get(way[-1], {}))
                    if b in group or b == unit]
            trail = next((way for way in ways if way[-1] == unit), None)
        steps = ["%s (%s)" % (b, edges[a][b]) for a, b in zip(trail, trail[1:])]
        found.append(" -> ".join([unit] + steps) + "; the whole group: " +
                     ", ".join(sorted(group | {unit})))
    return found


class NoCircles(unittest.TestCase):
    def test_no_unit_includes_its_way_back_to_itself(self):
        self.assertEqual(circles(set(MAY_USE)), [])


if __name__ == "__main__":
    unittest.main()

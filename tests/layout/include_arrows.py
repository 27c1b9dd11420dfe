#!/usr/bin/env python3
"""The arrows of the tree point down: each folder includes only the folders below it.
engine/ at the bottom, published/ on it, module/ and tools/ on both and never on each
other. A file that includes a folder it may not use is listed with the line."""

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
    "tools": {"tools", "published", "engine"},
}


class IncludeArrows(unittest.TestCase):
    def test_each_folder_includes_only_what_lies_below_it(self):
        wrong = []
        for folder, allowed in MAY_USE.items():
            for name in sorted(os.listdir(os.path.join(SOURCE, folder))):
                if not name.endswith((".cpp", ".h")):
                    continue
                with open(os.path.join(SOURCE, folder, name), encoding="utf-8") as f:
                    text = f.read()
                for match in INCLUDE.finditer(text):
                    if match.group(1) not in allowed:
                        line = text.count("\n", 0, match.start()) + 1
                        wrong.append("%s/%s:%d includes %s/" % (folder, name, line,
                                                                match.group(1)))
        self.assertEqual(wrong, [])


if __name__ == "__main__":
    unittest.main()

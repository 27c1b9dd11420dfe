#!/usr/bin/env python3
"""One version: project() in the top CMakeLists.txt is its source (the build writes it into
orvane/version.h for the tools and the module, and into the manual pages), and the
packages' version, the top entry of debian/changelog, is the same one."""

import os
import re
import sys
import unittest

SOURCE = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__),
                                                                 "..", "..")


def read(name):
    with open(os.path.join(SOURCE, name), encoding="utf-8") as f:
        return f.read()


class OneVersion(unittest.TestCase):
    def test_the_changelog_names_the_project_version(self):
        project = re.search(r"^project\(orvane VERSION (\d+\.\d+\.\d+)[ )]",
                            read("CMakeLists.txt"), re.MULTILINE)
        self.assertIsNotNone(project, "no project(orvane VERSION X.Y.Z ...) line")
        # "orvane (1.0.0) unstable; ...", or with a Debian revision "(1.0.0-2)".
        top = re.match(r"orvane \(([^)]+)\) ", read("debian/changelog"))
        self.assertIsNotNone(top, "debian/changelog does not start with an orvane entry")
        upstream = re.sub(r"-[^-]*$", "", top.group(1))
        self.assertEqual(upstream, project.group(1))


if __name__ == "__main__":
    unittest.main()

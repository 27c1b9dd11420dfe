#!/usr/bin/env python3
"""The guides lead where they say. Every link of README.md and docs/*.md to a file of the
tree resolves, and so does the heading it names; every path of the source tree that they
name in backticks (engine/format.h, tests/apache/test_*.py) is there. A section renamed or
a file moved fails here, not in a newcomer's hands.
"""

import glob
import os
import re
import unittest

SOURCE = os.environ["ORVANE_SOURCE_DIR"]
LINK = re.compile(r"\]\(([^)\s]+)\)")
CODE = re.compile(r"`([^`\s]+)`")
# The folders of the source tree; a backticked path under another (build/, BUILD/, /etc/...)
# names something a build or an installation makes.
TREE = {"engine", "include", "published", "module", "builder", "tools", "tests", "bench",
        "fuzz", "docs", "man", "debian", "scripts"}


def guides():
    return ["README.md"] + sorted(os.path.relpath(p, SOURCE)
                                  for p in glob.glob(os.path.join(SOURCE, "docs", "*.md")))


def prose(path):
    """The text of a Markdown file outside its fenced code blocks."""
    with open(os.path.join(SOURCE, path), encoding="utf-8") as f:
        return re.sub(r"^```.*?^```", "", f.read(), flags=re.MULTILINE | re.DOTALL)


def anchor(heading):
    """The fragment that renderers give a heading: lower case, punctuation dropped, spaces
    made hyphens (underscores and hyphens kept)."""
    return re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")


def anchors(path):
    return {anchor(h) for h in re.findall(r"^#+ (.*)$", prose(path), re.MULTILINE)}


class GuideTests(unittest.TestCase):

    def test_links_reach_their_files_and_headings(self):
        for guide in guides():
            for target in LINK.findall(prose(guide)):
                if re.match(r"[a-z]+:", target):
                    continue  # another site
                with self.subTest(guide=guide, link=target):
                    name, _, fragment = target.partition("#")
                    path = (os.path.normpath(os.path.join(os.path.dirname(guide), name))
                            if name else guide)
                    self.assertTrue(os.path.exists(os.path.join(SOURCE, path)),
                                    "%s links to %s, which is not there" % (guide, path))
                    if fragment:
                        self.assertIn(fragment, anchors(path),
                                      "%s links to a heading that %s lacks" % (guide, path))

    def test_paths_of_the_tree_that_guides_name_are_there(self):
        named = 0
        for guide in guides():
            for word in CODE.findall(prose(guide)):
                path = word.rstrip(".,;:")
                if "/" not in path or path.split("/")[0] not in TREE:
                    continue
                named += 1
                with self.subTest(guide=guide, path=path):
                    self.assertTrue(glob.glob(os.path.join(SOURCE, path)),
                                    "%s names %s, which is not in the tree" % (guide, path))
        self.assertGreater(named, 20, "found hardly any paths: has the guides' form changed?")


if __name__ == "__main__":
    unittest.main()

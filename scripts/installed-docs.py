#!/usr/bin/env python3
"""Makes the links of the guides that the Debian packages install reach what is installed:
run after dh_installdocs, before dh_compress (which leaves *.md uncompressed here).

    scripts/installed-docs.py DEBIAN_DIR

The guides link each other and the manual pages by their paths in the source tree
(docs/module.md links tools.md and ../man/mod_orvane.8.md). A package installs each file of
its debian/PACKAGE.docs flat in /usr/share/doc/PACKAGE/, so each relative link of an
installed .md file is rewritten: to the file where one of the packages installs it (in the
same folder, or ../OTHER-PACKAGE/ for another of them), anchor kept; a link to a file that no
package installs (a manual page's source, LICENSE, docs/development.md) becomes its text
alone (an image its description), since the page would lead nowhere."""
import glob
import os
import re
import sys

LINK = re.compile(r"(!?)\[([^\]]*)\]\(([^)\s]+)\)")


def installed_docs(debian):
    """{source path: [(package, installed name), ...]} from debian/*.docs."""
    where = {}
    for listing in sorted(glob.glob(os.path.join(debian, "*.docs"))):
        package = os.path.basename(listing)[:-len(".docs")]
        with open(listing) as f:
            for line in f:
                source = line.strip()
                if source and not source.startswith("#"):
                    where.setdefault(os.path.normpath(source), []).append(
                        (package, os.path.basename(source)))
    return where


def rewrite(text, source, package, where):
    def one(match):
        image, words, target = match.groups()
        if re.match(r"^[a-z][a-z0-9+.-]*:", target) or target.startswith("#"):
            return match.group(0)
        path, _, anchor = target.partition("#")
        found = where.get(os.path.normpath(os.path.join(os.path.dirname(source), path)))
        if found is None:
            return words
        # Its own copy where the package has one.
        other, name = next((f for f in found if f[0] == package), found[0])
        link = name if other == package else "../%s/%s" % (other, name)
        return "%s[%s](%s%s)" % (image, words, link, "#" + anchor if anchor else "")
    return LINK.sub(one, text)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: installed-docs.py DEBIAN_DIR")
    debian = sys.argv[1]
    where = installed_docs(debian)
    for source, copies in sorted(where.items()):
        for package, name in copies:
            if not name.endswith(".md"):
                continue
            path = os.path.join(debian, package, "usr", "share", "doc", package, name)
            with open(path, encoding="utf-8") as f:
                text = f.read()
            with open(path, "w", encoding="utf-8") as f:
                f.write(rewrite(text, source, package, where))


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""The manual pages cannot drift from the programs.

Options come from each tool's real --help output, directives from the module's directive
tables (AP_INIT_... entries in module/), authorization providers and handlers from the
module's source, variables from the module's list (orvane-lookup --list-variables, and the
source's list for those published only on request), metrics from the status page's source. Each
must appear in the generated page and in the guide in docs/ that covers it (the tools' options
in docs/tools.md, the module's names in docs/module.md); and each option or directive the
page's source lists as an entry must still exist.
"""

import glob
import os
import re
import subprocess
import unittest

SOURCE = os.environ["ORVANE_SOURCE_DIR"]
MAN_DIR = os.environ["ORVANE_MAN_DIR"]
TOOLS = {
    "orvane-build": os.environ["ORVANE_BUILD_TOOL"],
    "orvane-lookup": os.environ["ORVANE_LOOKUP_TOOL"],
    "orvane-update": os.environ["ORVANE_UPDATE_TOOL"],
}
SECTION = {"orvane-build": "1", "orvane-lookup": "1", "orvane-update": "1", "mod_orvane": "8"}
# An option each tool's page must list as an entry: the page's list was found at all.
KNOWN_ENTRY = {"orvane-build": "--type", "orvane-lookup": "--json", "orvane-update": "--force"}
# The guide that explains what each page lists.
GUIDE = {"orvane-build": "tools.md", "orvane-lookup": "tools.md", "orvane-update": "tools.md",
         "mod_orvane": "module.md"}

OPTION = re.compile(r"(?<![\w-])(--?[A-Za-z][\w-]*)")
DIRECTIVE = re.compile(r'AP_INIT_[A-Z0-9_]+\(\s*"([A-Za-z]+)"')
# Authorization providers: the whole "orvane-..." texts of a file that registers providers.
AUTHZ_PROVIDER = re.compile(r'"(orvane-[a-z]+)"')
HANDLER = re.compile(r'->handler,\s*"([^"]+)"')
# An entry of the page's source: a definition term such as **\--type** *N* or
# **OrvaneEnable** **On**|**Off**, at the start of a line.
ENTRY = re.compile(r"^\*\*\\?(-?-?[A-Za-z][\w-]*)\*\*", re.MULTILINE)


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def page_text(name):
    """The generated page as a reader sees its words: font changes and escapes removed."""
    roff = read(os.path.join(MAN_DIR, "%s.%s" % (name, SECTION[name])))
    roff = re.sub(r"\\f(\[[A-Z]*\]|[A-Z])", "", roff)
    return roff.replace("\\-", "-").replace("\\&", "").replace("\\e", "\\")


def page_source(name):
    return read(os.path.join(SOURCE, "man", "%s.%s.md" % (name, SECTION[name])))


def section(markdown, title):
    """The text of one '# TITLE' section of a page's source."""
    match = re.search(r"^# %s\n(.*?)(?=^# |\Z)" % re.escape(title), markdown,
                      re.MULTILINE | re.DOTALL)
    return match.group(1) if match else ""


def help_options(tool):
    """The options that tool's --help lists."""
    r = subprocess.run([TOOLS[tool], "--help"], capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, "%s --help exited with %d" % (tool, r.returncode)
    return set(OPTION.findall(r.stdout))


def module_sources():
    return sorted(glob.glob(os.path.join(SOURCE, "module", "*.cpp")) +
                  glob.glob(os.path.join(SOURCE, "module", "*.h")))


def module_names(pattern, only_where=None):
    names = set()
    for path in module_sources():
        text = read(path)
        if only_where is None or only_where in text:
            names.update(pattern.findall(text))
    return names


def word_in(word, text):
    return re.search(r"(?<![\w-])%s(?![\w-])" % re.escape(word), text) is not None


class PageTests(unittest.TestCase):

    def assert_documented(self, words, page, what, in_guide=True):
        text = page_text(page)
        guide = read(os.path.join(SOURCE, "docs", GUIDE[page]))
        self.assertTrue(words, "found no %s" % what)
        missing = sorted(w for w in words if not word_in(w, text))
        self.assertEqual(missing, [], "%s missing from man/%s.%s.md" % (
            what, page, SECTION[page]))
        missing = sorted(w for w in words if in_guide and not word_in(w, guide))
        self.assertEqual(missing, [], "%s missing from docs/%s" % (what, GUIDE[page]))

    def test_every_option_of_help_is_in_the_tools_page(self):
        for tool in TOOLS:
            with self.subTest(tool=tool):
                # Every tool has these: its page names them, the guide need not.
                help_itself = {"--help", "-h"}
                self.assert_documented(help_options(tool) - help_itself, tool, "options")
                self.assert_documented(help_itself, tool, "options", in_guide=False)

    def test_every_option_entry_of_a_page_is_in_help(self):
        for tool in TOOLS:
            with self.subTest(tool=tool):
                entries = set(ENTRY.findall(section(page_source(tool), "OPTIONS")))
                self.assertIn(KNOWN_ENTRY[tool], entries)
                known = help_options(tool) | {"--help", "-h"}
                self.assertEqual(sorted(entries - known), [],
                                 "documented in man/%s.1.md but not in --help" % tool)

    def test_every_directive_is_in_the_module_page(self):
        directives = module_names(DIRECTIVE)
        self.assertIn("OrvaneDBFile", directives)
        self.assert_documented(directives, "mod_orvane", "directives")

    def test_every_directive_entry_has_context_and_default(self):
        directives_section = section(page_source("mod_orvane"), "DIRECTIVES")
        entries = ENTRY.split(directives_section)[1:]
        names = entries[0::2]
        self.assertEqual(sorted(set(names) - module_names(DIRECTIVE)), [],
                         "documented in man/mod_orvane.8.md but in no directive table")
        for name, body in zip(names, entries[1::2]):
            with self.subTest(directive=name):
                self.assertIn("Context:", body)
                self.assertIn("Default:", body)

    def test_every_provider_handler_and_variable_is_in_the_module_page(self):
        providers = module_names(AUTHZ_PROVIDER, only_where="ap_register_auth_provider")
        self.assertIn("orvane-country", providers)
        self.assert_documented(providers, "mod_orvane", "Require providers")
        handlers = module_names(HANDLER)
        self.assertIn("orvane-status", handlers)
        self.assert_documented(handlers, "mod_orvane", "handlers")
        listed = subprocess.run([TOOLS["orvane-lookup"], "--list-variables"],
                                capture_output=True, text=True, timeout=30)
        published = set(listed.stdout.split())
        self.assertIn("ORVANE_AS", published)
        # And those published only when OrvaneVariables names them: the module's whole list.
        names = read(os.path.join(SOURCE, "published", "published_variables.cpp"))
        published |= set(re.findall(r'^\s*"(ORVANE_[A-Z_]+)",$', names, re.MULTILINE))
        self.assertIn("ORVANE_NETWORK", published)
        self.assertIn("ORVANE_CONTINENT_CODE", published)
        self.assert_documented(published, "mod_orvane", "variables")

    def test_every_metric_of_the_status_page_is_documented(self):
        metrics = set(re.findall(r'"(orvane_[a-z_]+)"',
                                 read(os.path.join(SOURCE, "module", "status_metrics.cpp"))))
        self.assertIn("orvane_lookups_total", metrics)
        self.assert_documented(metrics, "mod_orvane", "metrics")

    def test_pages_have_a_name_line_for_whatis(self):
        # man-db's whatis and apropos read the line after NAME: "name \- summary".
        for page in SECTION:
            with self.subTest(page=page):
                roff = read(os.path.join(MAN_DIR, "%s.%s" % (page, SECTION[page])))
                match = re.search(r'^\.SH "?NAME"?\n(?:\.PP\n)?(.+)$', roff, re.MULTILINE)
                self.assertIsNotNone(match)
                self.assertTrue(match.group(1).replace("\\_", "_").startswith(page + " "),
                                match.group(1))


if __name__ == "__main__":
    unittest.main()

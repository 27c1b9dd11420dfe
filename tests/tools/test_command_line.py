"""The command lines of orvane-build and orvane-lookup: values after "=" or as the next
word, unique abbreviations, --version, and the one-line usage error that points at --help."""
import os
import re
import unittest

from tools_cli import BUILD, LOOKUP, ToolTestCase, run

SOURCE = os.environ["ORVANE_SOURCE_DIR"]
CSV = b"1.0.0.0,1.0.0.255,AU,Australia,Queensland,Brisbane\n"


def project_version():
    with open(os.path.join(SOURCE, "CMakeLists.txt"), encoding="utf-8") as f:
        return re.search(r"^project\(orvane VERSION (\S+)", f.read(), re.MULTILINE).group(1)


class Version(unittest.TestCase):
    def test_each_tool_prints_the_project_version(self):
        cases = [  # --version wins over what else the line holds, as --help does
            (BUILD, "orvane-build", ["--version"]),
            (BUILD, "orvane-build", ["--vers"]),
            (BUILD, "orvane-build", ["--type", "3", "in.csv", "--version"]),
            (LOOKUP, "orvane-lookup", ["--version"]),
            (LOOKUP, "orvane-lookup", ["db.bin", "1.0.0.1", "--version"]),
        ]
        for tool, name, args in cases:
            with self.subTest(tool=name, args=args):
                done = run([tool] + args)
                self.assertEqual((done.returncode, done.stdout.decode(), done.stderr),
                                 (0, "%s %s\n" % (name, project_version()), b""))


class ValuesAfterEquals(ToolTestCase):
    def test_build_options_take_their_value_either_way(self):
        source = self.write(CSV)
        spaced = self.path("spaced.bin")
        done = run([BUILD, "--type", "3", "--header", "no", "--column-count", "5", source,
                    spaced])
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(spaced, "rb") as f:
            expected = f.read()
        for args in (["--type=3", "--header=no", "--column-count=5"],
                     ["--ty=3", "--head", "no", "--column-c=5"],  # unique abbreviations
                     ["--header=no", source, "--type=3", "--column-count=5"]):  # any order
            with self.subTest(args=args):
                out = self.path("joined.bin")
                files = [out] if source in args else [source, out]
                done = run([BUILD] + args + files)
                self.assertEqual(done.returncode, 0, done.stderr)
                with open(out, "rb") as f:
                    self.assertEqual(f.read(), expected)

    def test_map_takes_a_value_holding_equals(self):
        source = self.write(b"net,town\n1.0.0.0/24,Brisbane\n")
        out = self.path("out.bin")
        done = run([BUILD, "--map=network=net", "--map=city=town", source, out])
        self.assertEqual(done.returncode, 0, done.stderr)
        done = run([LOOKUP, "--mode=memory", "--json", out, "1.0.0.1"])
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn(b'"ORVANE_CITY": "Brisbane"', done.stdout)

    def test_lookup_operands_and_options_in_any_order(self):
        db = self.build_ok(3, CSV)
        first = run([LOOKUP, "--json", db, "1.0.0.1"])
        self.assertEqual(first.returncode, 0)
        for args in ([db, "1.0.0.1", "--json"], ["--json", "--", db, "1.0.0.1"],
                     ["--js", db, "1.0.0.1"]):
            with self.subTest(args=args):
                done = run([LOOKUP] + args)
                self.assertEqual((done.returncode, done.stdout), (0, first.stdout))


class UsageErrors(ToolTestCase):
    def test_one_line_and_the_pointer_to_help(self):
        source = self.write(CSV)
        out = self.path("out.bin")
        cases = [  # tool, arguments, the line before the pointer to --help
            ("orvane-build", ["--type=27", source, out], "--type must be 1 to 26, not 27"),
            ("orvane-build", ["--type=", source, out], "--type must be 1 to 26, not "),
            ("orvane-build", [source, out, "--type"], "--type needs a value"),
            ("orvane-build", ["--frobnicate", source, out],
             "unknown or ambiguous option --frobnicate"),
            ("orvane-build", ["--frobnicate=1", source, out],
             "unknown or ambiguous option --frobnicate"),
            # --column-count and --columns, --check and --column-count: no unique option.
            ("orvane-build", ["--col=3", source, out], "unknown or ambiguous option --col"),
            ("orvane-build", ["--c", source, out], "unknown or ambiguous option --c"),
            ("orvane-build", ["--check=yes", "--type=3", source], "--check takes no value"),
            ("orvane-build", ["--no-ind=1", "--type=3", source, out],
             "--no-index takes no value"),
            ("orvane-build", ["-x", source, out], "unknown or ambiguous option -x"),
            ("orvane-build", ["--type=3", source], "give INPUT and OUTPUT"),
            ("orvane-lookup", [], "give DB"),
            ("orvane-lookup", ["--mode=disk", "db.bin"], "--mode is file or memory, not disk"),
            ("orvane-lookup", ["db.bin", "--mode"], "--mode needs a value"),
            ("orvane-lookup", ["--json=yes", "db.bin"], "--json takes no value"),
            ("orvane-lookup", ["--verbose", "db.bin"], "unknown or ambiguous option --verbose"),
            ("orvane-lookup", ["-x", "db.bin"], "unknown or ambiguous option -x"),
            ("orvane-lookup", ["--info", "db.bin", "1.0.0.1"], "--info takes DB alone"),
            # Under --json standard output holds JSON alone, which these do not print.
            ("orvane-lookup", ["--json", "--info", "db.bin"],
             "--info prints no JSON; leave out --json"),
            ("orvane-lookup", ["--verify", "db.bin", "--json"],
             "--verify prints no JSON; leave out --json"),
        ]
        tools = {"orvane-build": BUILD, "orvane-lookup": LOOKUP}
        for tool, args, line in cases:
            with self.subTest(tool=tool, args=args):
                done = run([tools[tool]] + args)
                self.assertEqual((done.returncode, done.stdout), (2, b""))
                self.assertEqual(done.stderr.decode(),
                                 "%s: %s\nTry '%s --help' for more information.\n"
                                 % (tool, line, tool))
                self.assertFalse(os.path.exists(out))


if __name__ == "__main__":
    unittest.main()

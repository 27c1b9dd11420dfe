"""The first CSV line: a header only when it cannot be a mistyped address, and never
dropped without a word (--header auto says so on standard error); --header yes and no
decide for the reader."""
import os
import unittest

from tools_cli import BUILD, ToolTestCase, lookup_json, run

SECOND = "1.2.4.0,1.2.4.255,FR,France\n"

# (first line, --header, expected): "header" the line is taken as one (and said so in
# auto), "data" it is the range 1.2.3.0-1.2.3.255 of US, or the message of the error on
# line 1.
CASES = [
    ("from,to,country_short,country_long", "auto", "header"),
    ("ip_from,ip_to,country_code,country_name", "auto", "header"),
    ("ipv4_start,ipv4_end,cc,name", "auto", "header"),
    ('"from","to","country_short","country_long"', "auto", "header"),
    ("1.2.3.0,1.2.3.255,US,United States", "auto", "data"),
    ("16909056,16909311,US,United States", "auto", "data"),
    # Mistyped addresses: a digit first or a colon inside makes the line data.
    ("1.2.3.O,1.2.3.255,US,United States", "auto", 'from is no address or integer: "1.2.3.O"'),
    ("10.0.0.256,10.0.1.0,US,United States", "auto",
     'from is no address or integer: "10.0.0.256"'),
    ("fe80::g,fe80::ffff,US,United States", "auto", 'from is no address or integer: "fe80::g"'),
    (" 1.2.3.4,1.2.3.255,US,United States", "auto", 'from is no address or integer: " 1.2.3.4"'),
    ("1.2.3.0,1.2.3.2555,US,United States", "auto", 'to is no address or integer: "1.2.3.2555"'),
    # The reader decides.
    ("1.2.3.0,1.2.3.255,US,United States", "yes", "header"),
    ("from,to,country_short,country_long", "no", 'from is no address or integer: "from"'),
    ("1.2.3.0,1.2.3.255,US,United States", "no", "data"),
]


class HeaderLine(ToolTestCase):
    def test_first_lines(self):
        for first, mode, expected in CASES:
            with self.subTest(first=first, mode=mode):
                source = self.write((first + "\n" + SECOND).encode())
                out = self.path("out.bin")
                if os.path.exists(out):
                    os.unlink(out)
                done = run([BUILD, "--type", "1", "--header", mode, source, out])
                stderr = done.stderr.decode()
                if expected not in ("header", "data"):
                    self.assertEqual(done.returncode, 1, stderr)
                    self.assertEqual(stderr, "orvane-build: %s:1: %s\n" % (source, expected))
                    self.assertFalse(os.path.exists(out))
                    continue
                self.assertEqual(done.returncode, 0, stderr)
                notice = "orvane-build: %s: line 1 taken as a header: " % source
                if expected == "header" and mode == "auto":
                    names = first.replace('"', "")
                    self.assertEqual(stderr, notice + names + "\n")
                else:
                    self.assertEqual(stderr, "")
                _, answers = lookup_json(out, ["1.2.3.4", "1.2.4.4"])
                countries = [dict(a)["ORVANE_COUNTRY_SHORT"] for a in answers]
                self.assertEqual(countries, ["US" if expected == "data" else "-", "FR"])

    def test_bad_mode(self):
        done = run([BUILD, "--type", "1", "--header", "maybe", self.write(SECOND.encode()),
                    self.path("out.bin")])
        self.assertEqual(done.returncode, 2)
        self.assertIn(b"--header must be auto, yes or no, not maybe", done.stderr)


if __name__ == "__main__":
    unittest.main()

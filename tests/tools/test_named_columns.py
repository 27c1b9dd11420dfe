"""CSV with a header that names its columns: --map picks them by name and in any order,
a network column in CIDR form stands for from,to, columns not mapped are ignored, and the
type is the smallest that holds the mapped fields."""
import os
import unittest

from tools_cli import BUILD, LOOKUP, ToolTestCase, lookup_json, run


def fields(answer, *names):
    a = dict(answer)
    return tuple(a["ORVANE_" + n.upper()] for n in names)


class NamedColumns(ToolTestCase):
    def build(self, text, options=()):
        out = self.path("named.bin")
        done = run([BUILD] + list(options) + [self.write(text.encode()), out])
        self.assertEqual(done.returncode, 0, done.stderr.decode())
        info = dict(line.split(": ", 1)
                    for line in run([LOOKUP, "--info", out]).stdout.decode().splitlines())
        return out, info

    def test_columns_by_name(self):
        cases = [
            # (CSV, options, type, address, expected fields (country_short, country_long,
            # region, city))
            ("network,cc,name,region,town,ignored\n1.2.3.0/24,DE,Deutschland,Berlin,Berlin,x\n",
             ["--map", "country_short=cc", "--map", "country_long=name", "--map", "city=town"],
             "3", "1.2.3.4", ("DE", "Deutschland", "Berlin", "Berlin")),
            # Own names need no --map; the long name comes from iso-codes.
            ("city,network,country_short\nParis,2001:db8::/32,FR\n", [], "3", "2001:db8::1",
             ("FR", "France", "-", "Paris")),
            ("to,from,country_short\n1.2.3.255,1.2.3.0,XK\n", ["--map", "from=from"], "1",
             "1.2.3.4", ("XK", "Kosovo")),
            # One column for two fields.
            ("network,country_short,city\n1.2.3.0/24,JP,Tokyo\n", ["--map", "region=city"],
             "3", "1.2.3.4", ("JP", "Japan", "Tokyo", "Tokyo")),
            ("start,end,cc\n1.2.3.0,1.2.3.255,JP\n",
             ["--map", "from=start", "--map", "to=end", "--map", "country_short=cc"], "1",
             "1.2.3.4", ("JP", "Japan")),
        ]
        for text, options, db_type, address, expected in cases:
            with self.subTest(text=text):
                out, info = self.build(text, options)
                self.assertEqual(info["type"], db_type)
                names = ("country_short", "country_long", "region", "city")[:len(expected)]
                _, [answer] = lookup_json(out, [address])
                self.assertEqual(fields(answer, *names), expected)

    def test_columns_not_read_may_repeat_their_names(self):
        _, info = self.build("network,x,x,,,city\n1.2.3.0/24,a,b,,,Bonn\n")
        self.assertEqual(info["type"], "3")

    def test_neighbours_with_equal_values_become_one_range(self):
        text = ("network,country_short,city\n1.2.2.0/24,DE,Berlin\n1.2.3.0/24,DE,Berlin\n"
                "1.2.4.0/23,DE,Bonn\n")
        _, info = self.build(text, ["--type", "3"])
        self.assertEqual(info["IPv4 rows"], "4")  # gap, Berlin 1.2.2-3, Bonn, gap

    def test_rows_that_keep_no_field_are_part_of_the_gap_around_them(self):
        # 1.2.3.0/24 names no city, and answers as the gap 1.2.4.0/24 beside it does.
        text = "network,city\n1.2.2.0/24,Berlin\n1.2.3.0/24,\n1.2.5.0/24,Bonn\n"
        out, info = self.build(text)
        self.assertEqual(info["IPv4 rows"], "5")  # gap, Berlin, gap 1.2.3-4, Bonn, gap
        _, answers = lookup_json(out, ["1.2.3.1", "1.2.4.1"])
        self.assertEqual([fields(a, "city", "network") for a in answers],
                         [("-", "1.2.3.0-1.2.4.255")] * 2)

    def test_bad_named_input(self):
        cases = [
            ("network,cc\n1.2.3.0/24,DE\n", ["--map", "country_short=code"], 1,
             ":1: no column is called code; the header has: network,cc"),
            ("network,country_short\n1.2.3.4/24,DE\n", [], 1,
             ':2: network has address bits set past its prefix: "1.2.3.4/24"'),
            ("network,country_short\n1.2.3.0/33,DE\n", [], 1,
             ":2: network's prefix is over 32"),
            ("network,country_short\n1.2.3.0,DE\n", [], 1, ":2: network has no /prefix"),
            ("ip,country_short\n1.2.3.0/24,DE\n", ["--map", "city=country_short"], 1,
             "no network column, nor from and to columns"),
            ("1.2.3.0/24,DE\n", ["--map", "country_short=cc"], 2,
             "--map needs a header line that names the columns"),
            # Two columns of a name that is read: which one is meant cannot be told.
            ("network,city,city\n1.2.3.0/24,Bonn,Köln\n", [], 1,
             ":1: header columns 2 and 3 are both called city"),
            ("network,cc,cc\n1.2.3.0/24,DE,FR\n", ["--map", "country_short=cc"], 1,
             ":1: header columns 2 and 3 are both called cc"),
            ("network,network,city\n1.2.3.0/24,1.2.4.0/24,Bonn\n", [], 1,
             ":1: header columns 1 and 2 are both called network"),
            # A name read only once a space or a byte-order mark is taken off is named.
            ("network,city \n1.2.3.0/24,Bonn\n", [], 1,
             ':1: header column 2 is not understood: "city" with a space at its end'),
            ("network, cc\n1.2.3.0/24,DE\n", ["--map", "country_short=cc"], 1,
             ':1: header column 2 is not understood: "cc" with a space before it'),
            # Without a network column the columns are by position, which needs --type.
            ("network ,city\n1.2.3.0/24,Bonn\n", [], 1,
             ':1: header column 1 is not understood: "network" with a space at its end, so '
             "the columns are taken by position, which needs --type"),
            ("\ufeff\ufeffnetwork,city\n1.2.3.0/24,Bonn\n", [], 1,
             ':1: header column 1 is not understood: "network" with a byte-order mark before '
             "it"),
        ]
        for text, options, status, message in cases:
            with self.subTest(text=text, options=options):
                out = self.path("out.bin")
                done = run([BUILD] + options + [self.write(text.encode()), out])
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertIn(message, done.stderr.decode())
                self.assertFalse(os.path.exists(out))


if __name__ == "__main__":
    unittest.main()

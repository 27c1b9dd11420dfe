"""orvane-build refuses bad input with the line and the reason, exits non-zero, and
leaves no output file (nor a temporary one); an older output file stays as it was."""
import os
import unittest

from tools_cli import BUILD, ToolTestCase, lookup_json, run

GOOD1 = "1.0.0.0,1.0.0.255,AU,Australia\n"
LONG = "x" * 256

# (name, type, CSV text, line of the error, part of the message)
CASES = [
    ("unsorted ranges", 1,
     GOOD1 + "2.0.0.0,2.0.0.255,CN,China\n1.0.1.0,1.0.1.255,AU,Australia\n", 3,
     "not sorted: this one starts below the range on line 2"),
    ("overlapping ranges", 1, GOOD1 + "1.0.0.128,1.0.1.255,CN,China\n", 2,
     "overlaps the range on line 1"),
    ("a range after one that reached the top", 1,
     "0.0.0.0,255.255.255.255,AA,All\n1.0.0.0,1.0.0.1,AU,Australia\n", 2, "overlaps"),
    ("IPv6 unsorted after IPv4 lines", 1,
     "2001:db8::1:0,2001:db8::1:ffff,DE,Germany\n" + GOOD1 + "2001:db8::,2001:db8::ff,FR,France\n",
     3, "starts below the range on line 1"),
    ("from above to", 1, "1.0.0.9,1.0.0.1,AU,Australia\n", 1, "from is above to"),
    ("integer from above to", 1, "100,99,AU,Australia\n", 1, "from is above to"),
    ("bad from address", 1, GOOD1 + "2.0.0.0,2.0.0.256,CN,China\n", 2,
     'to is no address or integer: "2.0.0.256"'),
    ("bad to address, IPv6", 1, "2001:db8::,2001:db8:::1,DE,Germany\n", 1,
     "to is no address or integer"),
    ("integer above 128 bits", 1,
     "0,340282366920938463463374607431768211456,ZZ,Too big\n", 1, "to is no address"),
    ("address with spaces", 1, GOOD1 + " 2.0.0.0,2.0.0.255,CN,China\n", 2,
     'from is no address or integer: " 2.0.0.0"'),
    # A first line is a header only when its from field could not be a mistyped address.
    ("bad address on line 1", 1, "1.0.0.300,1.0.1.0,AU,Australia\n" + GOOD1, 1,
     'from is no address or integer: "1.0.0.300"'),
    ("bad IPv6 address on line 1", 1, "2001:db8:::1,2001:db8::ff,DE,Germany\n", 1,
     "from is no address or integer"),
    ("empty from on line 1", 1, ",1.0.1.0,AU,Australia\n", 1, "from is no address"),
    ("families mixed in one range", 1, "1.0.0.0,2001:db8::,AU,Australia\n", 1,
     "different address families"),
    ("too few fields", 1, GOOD1 + "2.0.0.0,2.0.0.255,CN\n", 2,
     "3 fields where type 1 has 4: from,to,country_short,country_long"),
    ("too many fields", 3, "1.0.0.0,1.0.0.255,AU,Australia,NSW,Sydney,extra\n", 1,
     "7 fields where type 3 has 6"),
    ("header with the wrong fields", 3, "from,to,country_short,country_long\n" + GOOD1, 1,
     "header line: 4 fields where type 3 has 6"),
    ("text over 255 bytes", 3, "1.0.0.0,1.0.0.255,AU,Australia,%s,Sydney\n" % LONG, 1,
     "region is over 255 bytes (256 bytes)"),
    ("long country name over 255 bytes", 1, "1.0.0.0,1.0.0.255,AU,%s\n" % LONG, 1,
     "country_long is over 255 bytes"),
    ("short code over 2 bytes", 1, "1.0.0.0,1.0.0.255,AUS,Australia\n", 1,
     'country_short is over 2 bytes: "AUS"'),
    ("latitude not a number", 5, "1.0.0.0,1.0.0.255,AU,Australia,NSW,Sydney,north,151.2\n",
     1, 'latitude is not a number: "north"'),
    ("longitude empty", 5, "1.0.0.0,1.0.0.255,AU,Australia,NSW,Sydney,-33.8,\n", 1,
     'longitude is not a number: ""'),
    ("latitude with trailing text", 5,
     "1.0.0.0,1.0.0.255,AU,Australia,NSW,Sydney,-33.8x,151.2\n", 1, "latitude is not a number"),
    ("coordinate out of float range", 5,
     "1.0.0.0,1.0.0.255,AU,Australia,NSW,Sydney,1e39,151.2\n", 1, "latitude is not a number"),
    ("coordinate not finite", 5, "1.0.0.0,1.0.0.255,AU,Australia,NSW,Sydney,nan,151.2\n", 1,
     "latitude is not a number"),
    ("line counted across a quoted line break", 3,
     '1.0.0.0,1.0.0.255,AU,Australia,"New\nSouth Wales",Sydney\n1.0.0.9,1.0.0.1,AU,A,B,C\n',
     3, "from is above to"),
    ("unterminated quote", 1, GOOD1 + '2.0.0.0,2.0.0.255,CN,"China\n', 2,
     "a quoted field is not closed"),
    ("quote inside an unquoted field", 1, GOOD1 + '2.0.0.0,2.0.0.255,CN,Chi"na\n', 2,
     "a quote inside an unquoted field"),
    ("text after a closing quote", 1, '1.0.0.0,1.0.0.255,AU,"Aus"tralia\n', 1,
     "a closing quote must end its field"),
]


class BadInput(ToolTestCase):
    def test_cases(self):
        for name, db_type, text, line, message in CASES:
            with self.subTest(name):
                source = self.write(text.encode())
                out = self.path("out.bin")
                done = run([BUILD, "--type", str(db_type), source, out])
                stderr = done.stderr.decode()
                self.assertEqual(done.returncode, 1, stderr)
                self.assertTrue(stderr.startswith("orvane-build: %s:%d: " % (source, line)),
                                stderr)
                self.assertIn(message, stderr)
                self.assertEqual(done.stdout, b"")
                self.assertEqual(sorted(os.listdir(self.folder)), ["in.csv"])

    def test_empty_input(self):
        for text in (b"", b"\n\n", b"from,to,country_short,country_long\n"):
            with self.subTest(text=text):
                done = run([BUILD, "--type", "1", self.write(text), self.path("out.bin")])
                self.assertEqual(done.returncode, 1)
                self.assertIn(b"no ranges in the input", done.stderr)
                self.assertFalse(os.path.exists(self.path("out.bin")))

    def test_old_output_stays_when_the_new_input_is_bad(self):
        out = self.build_ok(1, GOOD1.encode(), name="out.bin")
        with open(out, "rb") as f:
            before = f.read()
        done = run([BUILD, "--type", "1", self.write(b"9.0.0.0,1.0.0.0,XX,Bad\n"), out])
        self.assertEqual(done.returncode, 1)
        with open(out, "rb") as f:
            self.assertEqual(f.read(), before)
        self.assertEqual(sorted(os.listdir(self.folder)), ["in.csv", "out.bin"])

    def test_command_line_errors_exit_2(self):
        source = self.write(GOOD1.encode())
        out = self.path("out.bin")
        cases = [
            ([source, out], "--type is required"),
            (["--type", "0", source, out], "--type must be 1 to 26"),
            (["--type", "27", source, out], "--type must be 1 to 26"),
            (["--type", "3", "--column-count", "3", source, out], "needs at least 4 columns"),
            (["--type", "1", source], "give INPUT and OUTPUT"),
            (["--type", "1", "--frobnicate", source, out], "unknown or ambiguous option"),
            (["--type", "1", self.path("missing.csv"), out], "cannot open"),
            (["--type", "1", source, self.path("no/such/dir/out.bin")], "cannot create"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                done = run([BUILD] + args)
                self.assertEqual(done.returncode, 2)
                self.assertIn(message, done.stderr.decode())
                self.assertFalse(os.path.exists(out))
        # A field --map does not know: the list of fields is the whole answer.
        done = run([BUILD, "--map", "town=city", source, out])
        self.assertEqual(done.returncode, 2)
        self.assertRegex(done.stderr.decode(), r"\Aorvane-build: --map: no field is called town; "
                         r"the fields are country_short, [^\n]*, supplement_3 \(and from, to, "
                         r"network for CSV columns\)\n\Z")

    def test_input_too_large_for_the_format_exits_1(self):
        # Rows of 255 columns take 1020 bytes each: 4.3 million single addresses, in two
        # alternating values so that no two neighbours join, pass the 4 GiB that the format's
        # offsets reach. The file is laid out before a byte is written, so nothing is.
        source = self.path("large.csv")
        with open(source, "w") as f:
            for start in range(0, 4300000, 100000):
                f.write("".join("%d,%d,%s\n" % (n, n, "AA,A" if n % 2 else "BB,B")
                                for n in range(start, start + 100000)))
        done = run([BUILD, "--type", "1", "--column-count", "255", "--overlapping-rows",
                    "narrower", source, self.path("out.bin")])
        self.assertEqual((done.returncode, done.stderr.decode().splitlines()[-1]),
                         (1, "orvane-build: the database would pass 4 GiB"))
        self.assertEqual(os.listdir(self.folder), ["large.csv"])

    def test_check_writes_nothing(self):
        source = self.write((GOOD1 + "2001:db8::,2001:db8::ff,DE,Germany\n").encode())
        done = run([BUILD, "--type", "1", "--check", source, self.path("out.bin")])
        self.assertEqual(done.returncode, 0)
        self.assertIn(b"2 ranges (1 IPv4, 1 IPv6), no errors", done.stdout)
        self.assertEqual(os.listdir(self.folder), ["in.csv"])
        bad = self.write(b"9.0.0.0,1.0.0.0,XX,Bad\n")
        self.assertEqual(run([BUILD, "--type", "1", "--check", bad]).returncode, 1)

    def test_standard_input(self):
        out = self.path("out.bin")
        done = run([BUILD, "--type", "1", "-", out], stdin=GOOD1.encode())
        self.assertEqual(done.returncode, 0)
        self.assertTrue(os.path.exists(out))
        done = run([BUILD, "--type", "1", "-", out], stdin=b"1.0.0.0,1.0.0.255,AUS,X\n")
        self.assertEqual(done.returncode, 1)
        self.assertTrue(done.stderr.startswith(b"orvane-build: stdin:1: "))

    def test_the_top_address_alone_is_left_out_and_named(self):
        # The file's closing start takes the top address of each family: a range of that
        # address alone cannot be written, and everything else is.
        text = (GOOD1 + "255.255.255.255,255.255.255.255,US,United States\n"
                "2001:db8::,2001:db8::ff,DE,Germany\n"
                "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff,ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff,"
                "FR,France\n")
        named = ("network,country_short\n1.0.0.0/24,AU\n255.255.255.252/31,DE\n"
                 "255.255.255.255/32,US\n")
        cases = [  # options, text, addresses left out
            (["--type", "1"], text, ["255.255.255.255", "ffff:" * 7 + "ffff"]),
            ([], named, ["255.255.255.255"]),
            ([], named.replace("252/31,DE", "254/32,DE"), ["255.255.255.255"]),
            # Joined to the range below, it is no range of its own.
            ([], named.replace("252/31,DE", "254/32,US"), []),
        ]
        for options, csv, left_out in cases:
            with self.subTest(options=options, csv=csv):
                source = self.write(csv.encode())
                done = run([BUILD] + options + [source, self.path("out.bin")])
                self.assertEqual(done.returncode, 0, done.stderr)
                notices = [line for line in done.stderr.decode().splitlines()
                           if "left out" in line]
                self.assertEqual(len(notices), len(left_out), notices)
                for notice, address in zip(notices, left_out):
                    self.assertIn("orvane-build: %s: the data of %s alone is left out: no range "
                                  "can start at the top address" % (source, address), notice)
        _, answers = lookup_json(self.path("out.bin"), ["255.255.255.255", "1.0.0.1"])
        self.assertEqual([dict(a)["ORVANE_COUNTRY_SHORT"] for a in answers], ["US", "AU"])


if __name__ == "__main__":
    unittest.main()

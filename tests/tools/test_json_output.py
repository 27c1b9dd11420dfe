"""orvane-lookup --json: one object per line, valid JSON for any bytes in the database,
the 26 variables in publishing order, numbers as "%f", and the two kinds of answer that
are no found row."""
import json
import unittest

from tools_cli import LOOKUP, VARIABLES, ToolTestCase, run

# After the 26: the range and the continent, which the module publishes when named.
OPT_IN = ["ORVANE_NETWORK", "ORVANE_CONTINENT_CODE"]

# (city bytes in the CSV, the string the JSON must decode to)
ESCAPES = [
    (b"plain ascii", "plain ascii"),
    (b'quote " and backslash \\', 'quote " and backslash \\'),
    (b"controls \x01\x09\x1f", "controls \x01\x09\x1f"),
    (b"Z\xc3\xbcrich \xe2\x82\xac \xf0\x9f\x98\x80", "Z\u00fcrich \u20ac \U0001F600"),
    (b"latin-1 M\xfcnchen", "latin-1 M\u00fcnchen"),          # a lone byte, not UTF-8
    (b"cut \xe2\x82", "cut \u00e2\u0082"),                   # a sequence cut short
    (b"overlong \xc0\xaf", "overlong \u00c0\u00af"),
    (b"surrogate \xed\xa0\x80", "surrogate \u00ed\u00a0\u0080"),
    (b"above U+10FFFF \xf4\x90\x80\x80", "above U+10FFFF \u00f4\u0090\u0080\u0080"),
    (b"\x7f delete passes", "\x7f delete passes"),
]


class JsonOutput(ToolTestCase):
    def build_escapes(self):
        lines = []
        for i, (city, _) in enumerate(ESCAPES):
            quoted = b'"' + city.replace(b'"', b'""') + b'"'
            lines.append(b"10.0.%d.0,10.0.%d.255,XX,Country,Region,%s\n" % (i, i, quoted))
        return self.build_ok(3, b"".join(lines))

    def test_any_byte_gives_valid_json(self):
        db = self.build_escapes()
        addresses = ["10.0.%d.1" % i for i in range(len(ESCAPES))]
        done = run([LOOKUP, "--json", db] + addresses)
        self.assertEqual(done.returncode, 0)
        lines = done.stdout.split(b"\n")
        self.assertEqual(lines[-1], b"")
        self.assertEqual(len(lines) - 1, len(ESCAPES))
        for line, (city, expected) in zip(lines, ESCAPES):
            with self.subTest(city=city):
                self.assertFalse(any(b < 0x20 for b in line))  # controls appear escaped
                text = line.decode("utf-8")                     # strict: valid UTF-8
                self.assertEqual(json.loads(text)["ORVANE_CITY"], expected)

    def test_standard_output_holds_only_json_when_opening_fails(self):
        # The engine's message of opening goes to standard error with --json, ahead of the
        # tool's own line; without --json it stays on standard output.
        missing = self.path("missing.bin")
        foreign = self.write(bytes(29) + bytes([7]) + bytes(34), name="foreign.bin")
        incorrect = (b"Incorrect Orvane BIN file format. Please make sure that you are using "
                     b"the latest Orvane BIN file.\n")
        cases = [  # path, the engine's message, the tool's line
            (missing, b"Orvane library error in opening database %s.\n" % missing.encode(),
             b"orvane-lookup: %s: No such file or directory\n" % missing.encode()),
            (foreign, incorrect, b"orvane-lookup: %s: its header's format code 7" %
             foreign.encode()),
        ]
        for path, message, line in cases:
            for stdin in (b"", b"1.0.0.1\n"):  # addresses as arguments or on standard input
                with self.subTest(path=path, stdin=stdin):
                    args = [LOOKUP, "--json", path] + ([] if stdin else ["1.0.0.1"])
                    done = run(args, stdin=stdin)
                    self.assertEqual((done.returncode, done.stdout), (2, b""))
                    self.assertTrue(done.stderr.startswith(message + line), done.stderr)
            with self.subTest(path=path, json=False):
                done = run([LOOKUP, path, "1.0.0.1"])
                self.assertEqual((done.returncode, done.stdout), (2, message))
                self.assertTrue(done.stderr.startswith(line), done.stderr)

    def test_the_variable_list_needs_no_database(self):
        # The list every test and the demo take the names from: the 26 names, each once,
        # in the order of the JSON objects (checked below against VARIABLES, this list).
        done = run([LOOKUP, "--list-variables"])
        self.assertEqual(done.returncode, 0, done.stderr)
        names = done.stdout.decode().splitlines()
        self.assertEqual((len(names), len(set(names)), names[0], names[-1]),
                         (26, 26, "ORVANE_IP", "ORVANE_AS"))
        self.assertEqual(names, VARIABLES)

    def test_variables_in_order_and_numbers_as_published(self):
        db = self.build_ok(5, b"10.0.0.0,10.0.0.255,AU,Australia,NSW,Sydney,-33.8688,151.2093\n"
                              b"10.0.1.0,10.0.1.255,XX,X,R,C,0.1,-0\n")
        done = run([LOOKUP, "--json", "--mode", "memory", db, "10.0.0.9", "10.0.1.9"])
        objects = [json.loads(l, object_pairs_hook=list) for l in done.stdout.splitlines()]
        self.assertEqual([k for k, _ in objects[0]], VARIABLES + OPT_IN)
        first, second = dict(objects[0]), dict(objects[1])
        self.assertEqual(first["ORVANE_LATITUDE"], "-33.868801")   # binary32, widened
        self.assertEqual(first["ORVANE_LONGITUDE"], "151.209305")
        self.assertEqual(first["ORVANE_ELEVATION"], "0.000000")
        self.assertEqual(second["ORVANE_LATITUDE"], "0.100000")
        self.assertEqual(second["ORVANE_LONGITUDE"], "-0.000000")

    def test_answers_without_a_found_row(self):
        db4 = self.build_ok(1, b"1.0.0.0,1.0.0.255,AU,Australia\n", name="v4.bin")
        db6 = self.build_ok(1, b"2001:db8::,2001:db8::ff,DE,Germany\n", name="v6.bin")
        cases = [
            (db4, "not an address", "ORVANE_COUNTRY_SHORT", "INVALID IP ADDRESS"),
            (db4, "1.0.0.1, 1.0.0.2", "ORVANE_COUNTRY_SHORT", "INVALID IP ADDRESS"),
            (db4, "2001:db8::1", "ORVANE_COUNTRY_LONG", "IPV6 ADDRESS MISSING IN IPV4 BIN"),
        ]
        for db, address, name, message in cases:
            with self.subTest(address=address):
                done = run([LOOKUP, "--json", db, address])
                self.assertEqual(done.returncode, 1)
                answer = json.loads(done.stdout, object_pairs_hook=list)
                self.assertEqual([k for k, _ in answer], VARIABLES + OPT_IN)
                answer = dict(answer)
                self.assertEqual(answer["ORVANE_NETWORK"], message)
                self.assertEqual(answer["ORVANE_CONTINENT_CODE"], message)
                self.assertEqual(answer["ORVANE_IP"], address)
                self.assertEqual(answer[name], message)
                self.assertEqual(answer["ORVANE_LATITUDE"], "0.000000")
        # No row holds the all-ones IPv6 address: the module would publish nothing.
        top = "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"
        done = run([LOOKUP, "--json", db6, top])
        self.assertEqual(done.returncode, 1)
        self.assertEqual(json.loads(done.stdout), {"address": top, "found": False})
        done = run([LOOKUP, "--json", db6, "bad\x01\xff"])
        self.assertEqual(json.loads(done.stdout.decode("utf-8"))["ORVANE_IP"], "bad\x01\u00ff")

    def test_the_network_of_each_answer(self):
        db = self.build_ok(1, b"1.0.0.0,1.0.0.255,AU,Australia\n"
                              b"1.0.1.0,1.0.1.9,CN,China\n"
                              b"2001:db8::,2001:db8::ffff,DE,Germany\n"
                              b"2001:db8::1:0,2001:db8::1:2,FR,France\n")
        cases = [  # address, ORVANE_NETWORK: CIDR for one prefix, else first-last
            ("1.0.0.0", "1.0.0.0/24"), ("1.0.0.255", "1.0.0.0/24"),
            ("1.0.1.0", "1.0.1.0-1.0.1.9"), ("1.0.1.9", "1.0.1.0-1.0.1.9"),
            ("::ffff:1.0.1.5", "1.0.1.0-1.0.1.9"),         # looked up as IPv4
            ("1.0.1.10", "1.0.1.10-255.255.255.255"),       # the gap row up to the top
            ("255.255.255.255", "1.0.1.10-255.255.255.255"),
            ("2001:db8::", "2001:db8::/112"), ("2001:db8::ffff", "2001:db8::/112"),
            ("2001:db8::1:1", "2001:db8::1:0-2001:db8::1:2"),
        ]
        for mode in ("file", "memory"):
            done = run([LOOKUP, "--json", "--mode", mode, db] + [a for a, _ in cases])
            self.assertEqual(done.returncode, 0, done.stderr)
            got = [json.loads(line)["ORVANE_NETWORK"] for line in done.stdout.splitlines()]
            self.assertEqual(got, [network for _, network in cases])

    def test_every_iso_country_has_a_continent(self):
        # The continent table comes from CLDR; every code ISO 3166-1 assigns (iso-codes)
        # lies on one of the seven continents.
        with open("/usr/share/iso-codes/json/iso_3166-1.json", encoding="utf-8") as f:
            codes = [c["alpha_2"] for c in json.load(f)["3166-1"]]
        self.assertGreaterEqual(len(codes), 249)
        rows = b"".join(b"10.%d.%d.0,10.%d.%d.255,%s,X\n" % (i // 256, i % 256, i // 256,
                                                             i % 256, c.encode())
                        for i, c in enumerate(codes))
        db = self.build_ok(1, rows)
        addresses = ["10.%d.%d.1" % (i // 256, i % 256) for i in range(len(codes))]
        done = run([LOOKUP, "--json", db] + addresses)
        got = {json.loads(line)["ORVANE_COUNTRY_SHORT"]: json.loads(line)["ORVANE_CONTINENT_CODE"]
               for line in done.stdout.splitlines()}
        self.assertEqual(set(got), set(codes))
        self.assertEqual({c for c, k in got.items() if k not in
                          ("AF", "AN", "AS", "EU", "NA", "OC", "SA")}, set())
        self.assertEqual(got["AQ"], "AN")


if __name__ == "__main__":
    unittest.main()

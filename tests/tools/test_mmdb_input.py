"""orvane-build over MMDB files (written here by libmaxmind-db-writer-perl through
tests/tools/make_mmdb.pl): the type chosen from the data, --type and --map, merging, and
bad input, which exits non-zero naming the problem and leaves no output file behind nor
replaces an existing one. Agreement with libmaxminddb on every field is the business of
tools_mmdb_agreement."""
import os
import subprocess
import unittest

from tools_cli import BUILD, LOOKUP, TIMEOUT, ToolTestCase, lookup_json, run

SOURCE = os.environ.get("ORVANE_SOURCE_DIR",
                        os.path.join(os.path.dirname(__file__), "..", ".."))
MAKE_MMDB = os.path.join(SOURCE, "tests", "tools", "make_mmdb.pl")
# 1.0.0.0/24 holds the first record the generator writes: a place with every field.
FIRST = "1.0.0.1"


def field(answer, name):
    return dict(answer)["ORVANE_" + name.upper()]


class MmdbInput(ToolTestCase):
    def mmdb(self, layout):
        path = self.path(layout + ".mmdb")
        if not os.path.exists(path):
            done = subprocess.run(["perl", MAKE_MMDB, layout, path], capture_output=True,
                                  timeout=TIMEOUT)
            self.assertEqual(done.returncode, 0, done.stderr.decode(errors="replace"))
        return path

    def changed(self, layout, name, change):
        """A copy of a fixture with change(bytearray) applied."""
        with open(self.mmdb(layout), "rb") as f:
            data = bytearray(f.read())
        change(data)
        return self.write(bytes(data), name)

    def info(self, db):
        done = run([LOOKUP, "--info", db])
        return dict(line.split(": ", 1) for line in done.stdout.decode().splitlines())

    def test_type_follows_the_data(self):
        # nested records hold ASN fields: only type 26 has every field; flat ones fit 11.
        for layout, db_type in (("nested", "26"), ("flat", "11")):
            with self.subTest(layout):
                out = self.path(layout + ".bin")
                done = run([BUILD, self.mmdb(layout), out])
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertIn(b"networks read, joined into", done.stdout)
                self.assertEqual(self.info(out)["type"], db_type)

    def test_type_given_drops_what_it_lacks_once(self):
        out = self.path("t3.bin")
        done = run([BUILD, "--type", "3", self.mmdb("nested"), out])
        self.assertEqual(done.returncode, 0)
        self.assertEqual(done.stderr.decode(), "orvane-build: type 3 has no latitude, longitude, "
                         "zipcode, timezone, asn, as; the data's values are left out\n")
        _, [answer] = lookup_json(out, [FIRST])
        self.assertNotIn(field(answer, "city"), ("-", ""))

    def test_map_overrides_and_adds(self):
        cases = [
            ("flat", ["--map", "region=state2"],
             lambda a: field(a, "region") == field(a, "city") + " 2"),
            ("nested", ["--map", "country_long=country.names.de"],
             lambda a: field(a, "country_long") == "Kosovo (de)"),
            # Added: the ISP from the AS organization (this record has none: "-" for both).
            ("nested", ["--map", "isp=autonomous_system_organization"],
             lambda a: field(a, "isp") == field(a, "as") == "-"),
            ("nested", ["--map", "isp=autonomous_system_organization"],
             lambda a: field(a, "isp") == field(a, "as") != "-", "2001:db8::1"),
        ]
        for layout, options, good, *address in cases:
            with self.subTest(options=options, address=address):
                out = self.path("mapped.bin")
                done = run([BUILD] + options + [self.mmdb(layout), out])
                self.assertEqual(done.returncode, 0, done.stderr)
                _, [answer] = lookup_json(out, address or [FIRST])
                self.assertTrue(good(answer), answer)

    def test_ipv4_and_ipv6_files_merge_into_one(self):
        out = self.path("both.bin")
        done = run([BUILD, self.mmdb("flat"), self.mmdb("flat6"), out])
        self.assertEqual(done.returncode, 0, done.stderr)
        _, answers = lookup_json(out, [FIRST, "2001:db8::1", "2a00:1::1"])
        self.assertTrue(all(field(a, "country_short") != "-" for a in answers), answers)
        # The 6to4 and Teredo networks of flat6 are left out, said once; such addresses are
        # answered from the IPv4 table (1.2.3.0 lies in a gap of flat).
        self.assertEqual(done.stderr.decode().count("6to4 (2002::/16) or Teredo"), 1)
        _, [six_to_four] = lookup_json(out, ["2002:102:304::1"])
        self.assertEqual(field(six_to_four, "country_short"), "-")

    def test_csv_and_mmdb_inputs_merge(self):
        own = self.write(b"from,to,country_short,country_long\n9.0.0.0,9.0.0.255,US,USA\n"
                         b"2001:db9::,2001:db9::ffff,DE,Deutschland\n", "own.csv")
        named = self.write(b"network,country_short,city\n10.0.0.0/8,FR,Paris\n"
                           b"2a01::/16,JP,Tokyo\n", "named.csv")
        cases = [
            # (inputs, options, address -> (country_long, city) expected)
            ([own, named], ["--type", "1"],
             {"9.0.0.1": ("USA", None), "10.1.1.1": ("France", None),
              "2001:db9::1": ("Deutschland", None), "2a01::1": ("Japan", None)}),
            ([self.mmdb("flat"), named], [],
             {"10.1.1.1": ("France", "Paris"), FIRST: ("Kosovo", "Pristina"),
              "2a01::1": ("Japan", "Tokyo")}),
        ]
        for inputs, options, expected in cases:
            with self.subTest(inputs=inputs):
                out = self.path("merged.bin")
                done = run([BUILD] + options + inputs + [out])
                self.assertEqual(done.returncode, 0, done.stderr)
                _, answers = lookup_json(out, list(expected))
                for answer, (country_long, city) in zip(answers, expected.values()):
                    self.assertEqual(field(answer, "country_long"), country_long)
                    if city is not None:
                        self.assertEqual(field(answer, "city"), city)
        # A copy of own, not own itself: that is an input given twice.
        with open(own, "rb") as f:
            copy = self.write(f.read(), "copy.csv")
        refused = [
            (["--type", "1", own, copy], 1,
             "%s (IPv4 rows): 9.0.0.0-9.0.0.255 overlaps 9.0.0.0-9.0.0.255 of %s (IPv4 rows)"
             % (copy, own)),
            ([own, named], 2, "--type is required for CSV in the columns of a type"),
            (["--type", "1", own, "-"], 2, "standard input is read only as the one input"),
        ]
        for args, status, message in refused:
            with self.subTest(args=args):
                done = run([BUILD] + args + [self.path("refused.bin")])
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertIn(message, done.stderr.decode())
                self.assertFalse(os.path.exists(self.path("refused.bin")))

    def test_ipv4_comes_from_the_ipv4_subtree_and_the_top_addresses_are_left_out(self):
        # edges: ::ffff:0:0/96 is a subtree of its own whose record differs from ::/96, and
        # ::255.255.255.255 and ffff:...:ffff hold records of their own.
        out = self.path("edges.bin")
        done = run([BUILD, self.mmdb("edges"), out])
        stderr = done.stderr.decode()
        self.assertEqual(done.returncode, 0, stderr)
        path = self.mmdb("edges")
        self.assertEqual(stderr.count("::ffff:0:0/96"), 1, stderr)
        self.assertIn("orvane-build: %s: ::ffff:0:0/96 holds other data than ::/96; it is left "
                      "out, as IPv4 addresses are looked up in ::/96\n" % path, stderr)
        self.assertIn("orvane-build: %s (::/96): the data of 255.255.255.255 alone is left out"
                      % path, stderr)
        self.assertIn("orvane-build: %s: the data of %sffff alone is left out"
                      % (path, "ffff:" * 7), stderr)
        self.assertNotIn("overlaps", stderr)
        _, answers = lookup_json(out, [FIRST, "255.255.255.254", "255.255.255.255",
                                       "::ffff:255.255.255.254",
                                       "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe"])
        self.assertEqual([field(a, "country_short") for a in answers],
                         ["XK", "DE", "DE", "DE", "US"])
        # A copy of ::/96 in a subtree of its own is left out without a word.
        done = run([BUILD, self.mmdb("mapped-copy"), self.path("copy.bin")])
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertNotIn(b"::ffff:0:0/96", done.stderr)
        _, [answer] = lookup_json(self.path("copy.bin"), [FIRST])
        self.assertEqual(field(answer, "country_short"), "XK")

    def test_standard_input(self):
        out = self.path("stdin.bin")
        with open(self.mmdb("flat"), "rb") as f:
            done = subprocess.run([BUILD, "-", out], stdin=f, capture_output=True,
                                  timeout=TIMEOUT)
        self.assertEqual(done.returncode, 0, done.stderr)
        _, [answer] = lookup_json(out, [FIRST])
        self.assertEqual(field(answer, "country_short"), "XK")
        # Through a pipe it cannot be read as MMDB, and is not taken for CSV either.
        with open(self.mmdb("flat"), "rb") as f:
            done = run([BUILD, "-", self.path("pipe.bin")], stdin=f.read())
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stderr.decode(),
                         "orvane-build: stdin: it holds NUL bytes, which no CSV text does; an "
                         "MMDB file is read from standard input only when that is the file "
                         "itself (orvane-build - OUT.bin < FILE.mmdb), not a pipe\n")
        self.assertFalse(os.path.exists(self.path("pipe.bin")))
        # A file on standard input that is neither is named as standard input.
        def cut(data):
            del data[len(data) // 2:]

        with open(self.changed("flat", "cut.mmdb", cut), "rb") as f:
            done = subprocess.run([BUILD, "-", out], stdin=f, capture_output=True,
                                  timeout=TIMEOUT)
        self.assertEqual(done.returncode, 1)
        self.assertIn(b"orvane-build: stdin: neither an MMDB file", done.stderr)

    def test_bad_input(self):
        def separator(data):
            return data.index(b"\0" * 16) + 16  # the data section follows the tree

        def truncate(data):
            del data[len(data) // 2:]

        def damage_tree(data):
            data[100:400] = b"\xff" * 300

        def record_not_a_map(data):
            data[separator(data)] = 0x41  # the first record's map marker becomes a string

        def damage_data(data):
            at = separator(data)
            data[at:at + 24] = b"\xff" * 24

        def data_offset_minus_one(data):
            # The root's left record (28 bits) becomes node_count + 15: a data record whose
            # offset in the data section works out to -1.
            metadata = data.rindex(b"\xab\xcd\xefMaxMind.com")
            at = data.index(b"node_count", metadata) + len(b"node_count")
            node_count = int.from_bytes(data[at + 1:at + 1 + (data[at] & 0x1F)], "big")
            record = node_count + 15
            data[0:3] = (record & 0xFFFFFF).to_bytes(3, "big")
            data[3] = (data[3] & 0x0F) | (record >> 24) << 4

        cases = [
            ("truncated", [self.changed("nested", "cut.mmdb", truncate)],
             "neither an MMDB file (no metadata at its end: a truncated file?)"),
            ("damaged tree", [self.changed("nested", "tree.mmdb", damage_tree)],
             "damaged search tree"),
            ("record not a map", [self.changed("nested", "string.mmdb", record_not_a_map)],
             "1.0.0.0/24: a record is a string, not a map"),
            ("damaged data", [self.changed("nested", "data.mmdb", damage_data)],
             "1.0.0.0/24: damaged data"),
            ("data offset -1", [self.changed("flat", "minus1.mmdb", data_offset_minus_one)],
             "0.0.0.0/1: damaged data: The MaxMind DB file's data section contains bad data"),
            ("path no record holds", ["--map", "city=city.names.xx", self.mmdb("nested")],
             "--map city=city.names.xx: no record holds city.names.xx"),
            ("path into a map", ["--map", "city=city", self.mmdb("nested")],
             "city (city) holds a map, which is no text"),
            ("overlapping inputs", [self.mmdb("flat"), self.mmdb("nested")],
             "1.0.0.0/24 overlaps 1.0.0.0/24 of %s" % self.mmdb("flat")),
            ("unknown field", ["--map", "town=city", self.mmdb("flat")],
             "--map: no field is called town"),
        ]
        out = self.path("out.bin")
        with open(out, "wb") as f:
            f.write(b"the old database")
        for name, args, message in cases:
            with self.subTest(name):
                done = run([BUILD] + args + [out])
                stderr = done.stderr.decode()
                self.assertIn(done.returncode, (1, 2), stderr)
                self.assertIn(message, stderr)
                with open(out, "rb") as f:
                    self.assertEqual(f.read(), b"the old database")
                self.assertEqual([n for n in os.listdir(self.folder) if ".tmp." in n], [])


if __name__ == "__main__":
    unittest.main()

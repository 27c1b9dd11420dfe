"""orvane-build joining inputs whose ranges overlap (city data from one, AS numbers from
another), the MMDB presets chosen by database_type, the layout read per record, and the
headerless ASN CSV with its overlapping rows. MMDB fixtures are written by
tests/tools/make_mmdb.pl from the networks given here; CSV is written by hand."""
import json
import os
import subprocess
import unittest

from tools_cli import BUILD, LOOKUP, TIMEOUT, ToolTestCase, lookup_json, run

SOURCE = os.environ.get("ORVANE_SOURCE_DIR",
                        os.path.join(os.path.dirname(__file__), "..", ".."))
MAKE_MMDB = os.path.join(SOURCE, "tests", "tools", "make_mmdb.pl")
TYPES = {"names": "map", "country": "map", "city": "map", "location": "map",
         "postal": "map", "traits": "map", "subdivisions": ["array", "map"],
         "latitude": "double", "longitude": "double", "autonomous_system_number": "uint32"}


def place(code, name, city):
    return {"country": {"iso_code": code, "names": {"en": name}},
            "city": {"names": {"en": city}},
            "location": {"latitude": 1.5, "longitude": 2.5, "time_zone": "Europe/Berlin"}}


CITY = [["10.0.0.0/16", place("DE", "Germany", "Berlin")],
        ["10.1.0.0/24", place("FR", "France", "Paris")],
        ["10.2.0.0/23", place("US", "United States", "Mountain View")],
        ["10.4.0.0/24", place("JP", "Japan", "Tokyo")],
        ["2001:db8::/32", place("DE", "Germany", "Berlin")],
        ["2001:db9::/48", place("AU", "Australia", "Sydney")]]
# Against CITY: nests in 10.0.0.0/16 and shares its end, crosses 10.1.0.0/24 into
# 10.2.0.0/23, fills a gap of the city data, shares the start of 10.4.0.0/24, and crosses
# from 2001:db8::/32 into 2001:db9::/48.
ASN_CSV = (b"10.0.128.0,10.0.255.255,100,Nested AS\n"
           b'10.1.0.128,10.2.0.255,200,"Crossing, Inc."\n'
           b"10.3.0.0,10.3.255.255,300,Gap AS\n"
           b"10.4.0.0,10.4.0.127,400,Start AS\n"
           b"2001:db8:8000::,2001:db9::ffff,600,Six AS\n")
JOINED = {  # address: (city, asn)
    "10.0.0.1": ("Berlin", "-"), "10.0.127.255": ("Berlin", "-"),
    "10.0.128.0": ("Berlin", "100"), "10.0.255.255": ("Berlin", "100"),
    "10.1.0.127": ("Paris", "-"), "10.1.0.128": ("Paris", "200"),
    "10.1.0.255": ("Paris", "200"), "10.1.1.0": ("-", "200"),
    "10.2.0.0": ("Mountain View", "200"), "10.2.0.255": ("Mountain View", "200"),
    "10.2.1.0": ("Mountain View", "-"), "10.3.5.5": ("-", "300"),
    "10.4.0.0": ("Tokyo", "400"), "10.4.0.127": ("Tokyo", "400"),
    "10.4.0.128": ("Tokyo", "-"), "10.5.0.0": ("-", "-"),
    "2001:db8::1": ("Berlin", "-"), "2001:db8:8000::": ("Berlin", "600"),
    "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff": ("Berlin", "600"),
    "2001:db9::1": ("Sydney", "600"), "2001:db9::1:0": ("Sydney", "-"),
    "2001:db9:1::": ("-", "-"),
}


def field(answer, name):
    return dict(answer)["ORVANE_" + name.upper()]


class Join(ToolTestCase):
    def mmdb(self, name, networks, database_type="Orvane-Test-given", types=None):
        networks_file = self.write(json.dumps({"database_type": database_type, "ip_version": 6,
                                      "types": types or TYPES, "networks": networks}).encode(),
                          name + ".json")
        path = self.path(name + ".mmdb")
        done = subprocess.run(["perl", MAKE_MMDB, "given", networks_file, path], capture_output=True,
                              timeout=TIMEOUT)
        self.assertEqual(done.returncode, 0, done.stderr.decode(errors="replace"))
        return path

    def build(self, args, status=0):
        out = self.path("out.bin")
        if os.path.exists(out):
            os.remove(out)
        done = run([BUILD] + args + [out])
        self.assertEqual(done.returncode, status, done.stderr.decode(errors="replace"))
        return out, done.stderr.decode()

    def info(self, db):
        done = run([LOOKUP, "--info", db])
        return dict(line.split(": ", 1) for line in done.stdout.decode().splitlines())

    def answers(self, db, addresses):
        status, answers = lookup_json(db, list(addresses))
        self.assertEqual(status, 0)
        return dict(zip(addresses, answers))

    def test_city_and_asn_ranges_that_nest_cross_share_an_end_and_fill_gaps(self):
        city = self.mmdb("city", CITY, "GeoLite2-City")
        asn = self.write(ASN_CSV, "asn.csv")
        for order in ([city, asn], [asn, city]):
            with self.subTest(order=order):
                out, _ = self.build(order)
                self.assertEqual(self.info(out)["type"], "26")
                for address, answer in self.answers(out, JOINED).items():
                    self.assertEqual((field(answer, "city"), field(answer, "asn")),
                                     JOINED[address], address)
                    if field(answer, "asn") == "200":
                        self.assertEqual(field(answer, "as"), "Crossing, Inc.")

    def test_three_inputs(self):
        city = self.mmdb("city", CITY, "GeoLite2-City")
        asn = self.mmdb("asn", [["10.0.0.0/8", {"autonomous_system_number": 7,
                                                 "autonomous_system_organization": "Seven"}]],
                        "GeoLite2-ASN")
        domain = self.mmdb("domain", [["10.1.0.0/16", {"domain": "example.net"}]],
                           "GeoIP2-Domain")
        out, _ = self.build([city, asn, domain])
        got = self.answers(out, ["10.1.0.1", "10.1.1.1", "10.0.0.1", "10.9.0.0"])
        rows = {a: (field(v, "city"), field(v, "asn"), field(v, "domain"))
                for a, v in got.items()}
        self.assertEqual(rows, {"10.1.0.1": ("Paris", "7", "example.net"),
                                "10.1.1.1": ("-", "7", "example.net"),
                                "10.0.0.1": ("Berlin", "7", "-"),
                                "10.9.0.0": ("-", "7", "-")})

    def test_one_field_from_two_inputs(self):
        city = self.mmdb("city", CITY, "GeoLite2-City")
        other = self.write(b"network,country_short\n10.1.0.0/25,GB\n", "other.csv")
        _, stderr = self.build([city, other], status=1)
        self.assertIn("%s (IPv4 rows): 10.1.0.0-10.1.0.127 overlaps 10.1.0.0/24 of %s"
                      % (other, city), stderr)
        self.assertIn("both give country_short, country_long for 10.1.0.0/25", stderr)
        self.assertFalse(os.path.exists(self.path("out.bin")))
        for prefer, country in ((other, "GB"), (city, "FR")):
            with self.subTest(prefer=prefer):
                out, _ = self.build(["--prefer", prefer, city, other])
                got = self.answers(out, ["10.1.0.1", "10.1.0.200"])
                self.assertEqual(field(got["10.1.0.1"], "country_short"), country)
                self.assertEqual(field(got["10.1.0.1"], "city"), "Paris")
                self.assertEqual(field(got["10.1.0.200"], "country_short"), "FR")
        _, stderr = self.build(["--prefer", "nothing.mmdb", city, other], status=2)
        self.assertIn("--prefer nothing.mmdb: not one of the inputs", stderr)

    def test_presets(self):
        whole = {"country": {"iso_code": "DE", "names": {"en": "Germany"}},
                 "subdivisions": [{"names": {"en": "Berlin State"}}],
                 "city": {"names": {"en": "Berlin"}, "geoname_id": 1},
                 "continent": {"code": "EU"},
                 "location": {"latitude": 52.5, "longitude": 13.4, "time_zone": "Europe/Berlin"},
                 "postal": {"code": "10115"}}
        traits = {"isp": "Telekom", "domain": "t-online.de", "autonomous_system_number": 3320,
                  "autonomous_system_organization": "DTAG", "connection_type": "Cable/DSL",
                  "user_type": "residential", "mobile_country_code": "262",
                  "mobile_network_code": "01", "organization": "DT"}
        network = {"autonomous_system_number": 3320, "autonomous_system_organization": "DTAG"}
        cases = [
            # (database_type, record, fields expected, in the notice)
            ("GeoLite2-City", whole, {"city": "Berlin", "region": "Berlin State",
                                      "zipcode": "10115", "country_long": "Germany"},
             "read as City: country_short=country.iso_code"),
            ("DBIP-City-Lite", whole, {"city": "Berlin", "timezone": "Europe/Berlin"},
             "left out: continent"),
            ("GeoLite2-ASN", network, {"asn": "3320", "as": "DTAG"}, "read as ASN"),
            ("DBIP-ASN-Lite (compat=GeoLite2-ASN)", network, {"asn": "3320"}, "read as ASN"),
            ("GeoIP2-ISP", dict(network, isp="Telekom", organization="DT",
                                mobile_country_code="262", mobile_network_code="01"),
             {"isp": "Telekom", "asn": "3320", "mcc": "262", "mnc": "01"},
             "left out: organization"),
            # A network of an organisation that is no ISP: its name is the isp there.
            ("GeoIP2-ISP", dict(network, organization="Example University"),
             {"isp": "Example University", "as": "DTAG"}, "isp=isp (else organization)"),
            ("GeoIP2-Enterprise", dict(whole, traits=traits),
             {"city": "Berlin", "isp": "Telekom", "domain": "t-online.de", "asn": "3320",
              "as": "DTAG", "netspeed": "Cable/DSL", "usagetype": "residential",
              "mcc": "262"}, "isp=traits.isp"),
            ("DBIP-Location-ISP (compat=Enterprise)", dict(whole, traits=traits),
             {"city": "Berlin", "isp": "Telekom"}, "read as Enterprise"),
            ("GeoIP2-Enterprise", dict(whole, traits={"organization": "Example University"}),
             {"city": "Berlin", "isp": "Example University"},
             "isp=traits.isp (else traits.organization)"),
            ("GeoIP2-Connection-Type", {"connection_type": "Cellular"},
             {"netspeed": "Cellular"}, "netspeed=connection_type"),
            ("GeoIP2-Domain", {"domain": "example.com"}, {"domain": "example.com"},
             "domain=domain"),
        ]
        for database_type, record, expected, notice in cases:
            with self.subTest(database_type):
                path = self.mmdb("preset", [["1.2.3.0/24", record]], database_type)
                out, stderr = self.build([path])
                lines = [l for l in stderr.splitlines() if database_type in l]
                self.assertEqual(len(lines), 1, stderr)
                self.assertIn(notice, lines[0])
                [answer] = self.answers(out, ["1.2.3.4"]).values()
                self.assertEqual({f: field(answer, f) for f in expected}, expected)
        # --map overrides a preset's path and adds to it; the notice shows what was taken.
        path = self.mmdb("isp", [["1.2.3.0/24", cases[4][1]]], "GeoIP2-ISP")
        out, stderr = self.build(["--map", "isp=organization", "--map", "domain=isp", path])
        self.assertIn("isp=organization", stderr)
        [answer] = self.answers(out, ["1.2.3.4"]).values()
        self.assertEqual((field(answer, "isp"), field(answer, "domain"), field(answer, "asn")),
                         ("DT", "Telekom", "3320"))

    def test_layout_from_every_record_and_no_silent_empty_file(self):
        # The first network holds only a note; later ones a city, in either layout.
        flat_types = {"latitude": "double"}
        for name, later, types in (
                ("flat", {"country_code": "FR", "city": "Paris", "latitude": 48.5}, flat_types),
                ("nested", dict(place("FR", "France", "Paris"),
                                location={"latitude": 48.5}), TYPES)):
            with self.subTest(name):
                mixed = self.mmdb(name, [["1.0.0.0/24", {"note": "reserved"}],
                                         ["2.0.0.0/24", later]], types=types)
                out, _ = self.build([mixed])
                got = self.answers(out, ["1.0.0.1", "2.0.0.1"])
                self.assertEqual([field(a, "city") for a in got.values()], ["-", "Paris"])
                self.assertEqual(field(got["2.0.0.1"], "latitude"), "48.500000")
                self.assertEqual(self.info(out)["type"], "5")

        nothing = self.mmdb("anonymous", [["1.0.0.0/24", {"is_anonymous": "yes"}]],
                            "GeoIP2-Anonymous-IP")
        city = self.mmdb("city", CITY, "GeoLite2-City")
        refused = [
            ([nothing], "no record holds any of the fields looked for (country.iso_code"),
            ([city, nothing], "%s: no record holds any of the fields" % nothing),
            (["--map", "isp=isp", city], "--map isp=isp: no record holds isp"),
        ]
        for args, message in refused:
            with self.subTest(args=args):
                _, stderr = self.build(args, status=1)
                self.assertIn(message, stderr)
                self.assertFalse(os.path.exists(self.path("out.bin")))

    def test_an_input_given_twice_is_refused(self):
        city = self.mmdb("city", CITY, "GeoLite2-City")
        asn = self.write(ASN_CSV, "asn.csv")
        elsewhere = os.path.join(os.path.dirname(asn), ".", "asn.csv")
        os.link(city, self.path("linked.mmdb"))
        cases = [
            ([asn, asn], "%s is given twice" % asn),
            ([city, asn, elsewhere], "%s is given twice (as %s)" % (elsewhere, asn)),
            (["--prefer", city, city, city], "%s is given twice" % city),
            ([city, self.path("linked.mmdb")], "is given twice (as %s)" % city),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                _, stderr = self.build(args, status=2)
                self.assertIn(message, stderr)
                self.assertNotIn("--prefer FILE", stderr)
                self.assertFalse(os.path.exists(self.path("out.bin")))

    def test_empty_texts_are_fields_the_record_lacks(self):
        # DB-IP's Lite records carry postal.code and location.time_zone as "".
        dbip = self.mmdb("dbip", [["1.2.3.0/24", dict(
            place("DE", "Germany", "Berlin"), postal={"code": ""},
            location={"latitude": 52.5, "longitude": 13.4, "time_zone": ""})]],
            "DBIP-City-Lite")
        positional = self.write(b"1.2.3.0,1.2.3.255,DE,Germany,,Berlin\n", "positional.csv")
        named = self.write(b"network,country_short,region,city\n1.2.3.0/24,DE,,Berlin\n",
                           "named.csv")
        isp = self.mmdb("isp", [["1.2.3.0/24", {"isp": "", "organization": "Example AG"}]],
                        "GeoIP2-ISP")
        cases = [
            # (inputs, fields expected at 1.2.3.4)
            # The type keeps the place of fields the data gives as empty texts.
            ([dbip], {"city": "Berlin", "zipcode": "-", "timezone": "-"}),
            (["--type", "3", positional], {"city": "Berlin", "region": "-"}),
            ([named], {"city": "Berlin", "region": "-"}),
            # An empty isp is no isp: the organisation stands in.
            ([isp], {"isp": "Example AG"}),
        ]
        for inputs, expected in cases:
            with self.subTest(inputs=inputs):
                out, _ = self.build(inputs)
                [answer] = self.answers(out, ["1.2.3.4"]).values()
                self.assertEqual({f: field(answer, f) for f in expected}, expected)
        # Nor does an empty text give a field to clash over: the other input's value stands.
        out, _ = self.build([named, self.write(b"network,region\n1.2.3.0/24,Mitte\n", "r.csv")])
        [answer] = self.answers(out, ["1.2.3.4"]).values()
        self.assertEqual((field(answer, "city"), field(answer, "region")), ("Berlin", "Mitte"))

    def test_records_that_keep_no_field_leave_the_gap_whole(self):
        # Between two cities, a network whose record keeps no field of the type: the gap
        # around it answers the same, so it is one range with it, not three.
        berlin, paris = place("DE", "Germany", "Berlin"), place("FR", "France", "Paris")
        cases = [
            # (the record in 10.0.1.128/32, database_type, options)
            ({"continent": {"code": "EU"}}, "GeoLite2-City", []),
            ({"postal": {"code": ""}}, "GeoLite2-City", []),
            # AS fields under a type without them.
            ({"autonomous_system_number": 64500}, "Orvane-Test-given", ["--type", "5"]),
        ]
        for record, database_type, options in cases:
            with self.subTest(record=record):
                path = self.mmdb("lone", [["10.0.0.0/24", berlin], ["10.0.1.128/32", record],
                                          ["10.0.2.0/24", paris]], database_type)
                out, _ = self.build(options + [path])
                got = self.answers(out, ["10.0.1.0", "10.0.1.128", "10.0.1.255"])
                self.assertEqual({a: (field(v, "city"), dict(v)["ORVANE_NETWORK"])
                                  for a, v in got.items()},
                                 {a: ("-", "10.0.1.0/24") for a in got})
                # Gap, Berlin, the gap around the record, Paris, the closing gap.
                self.assertEqual(self.info(out)["IPv4 rows"], "5")

    def test_a_coordinate_of_no_number_in_a_flat_record_is_0(self):
        # The flat layout reads a record that may be of another one: a latitude it cannot
        # take is one the record lacks, 0 as in a gap, never the text's infinity.
        path = self.mmdb("flatinf", [["1.2.3.0/24", {"country_code": "FR", "city": "Paris",
                                                     "latitude": "inf", "longitude": 2.5}]],
                         types={"longitude": "double"})
        out, _ = self.build(["--type", "5", path])
        [answer] = self.answers(out, ["1.2.3.4"]).values()
        self.assertEqual((field(answer, "city"), field(answer, "latitude"),
                          field(answer, "longitude")), ("Paris", "0.000000", "2.500000"))

    def test_asn_csv_with_overlapping_rows(self):
        rows = self.write(b"1.0.0.0,1.0.3.255,1,Wide\n"
                          b"1.0.1.0,1.0.1.255,2,Inside\n"
                          b"1.0.3.0,1.0.5.255,3,Crossing\n", "asn-ipv4.csv")
        six = self.write(b"2001:db8::,2001:db8::ffff,4,Six\n", "asn-ipv6.csv")
        out, stderr = self.build([rows, six])
        self.assertEqual(stderr.count("2 rows overlap rows before; where rows overlap, the "
                                      "narrower range is taken"), 1, stderr)
        self.assertIn("%s: no header line and rows of two addresses, a number and a name: read "
                      "as from,to,asn,as" % rows, stderr)
        got = self.answers(out, ["1.0.0.5", "1.0.1.5", "1.0.2.5", "1.0.3.5", "1.0.5.5",
                                 "1.0.6.0", "2001:db8::1"])
        self.assertEqual([field(a, "asn") for a in got.values()],
                         ["1", "2", "1", "3", "3", "-", "4"])
        # The rows read are the file's rows, however many pieces their overlaps cut.
        done = run([BUILD, rows, six, self.path("counted.bin")])
        self.assertIn(b"3 IPv4 and 1 IPv6 rows read, joined into 4 and 1 ranges", done.stdout)
        # One file alone takes the same road.
        out, _ = self.build([rows])
        self.assertEqual(field(self.answers(out, ["1.0.1.5"])["1.0.1.5"], "as"), "Inside")
        _, stderr = self.build(["--overlapping-rows", "refuse", rows], status=1)
        self.assertIn("2: this range overlaps the range on line 1", stderr)
        # Other CSV refuses them unless asked.
        typed = self.write(b"1.0.0.0,1.0.3.255,DE,Germany\n1.0.1.0,1.0.1.255,FR,France\n")
        self.build(["--type", "1", typed], status=1)
        out, _ = self.build(["--type", "1", "--overlapping-rows", "narrower", typed])
        got = self.answers(out, ["1.0.0.1", "1.0.1.1", "1.0.2.1"])
        self.assertEqual([field(a, "country_short") for a in got.values()], ["DE", "FR", "DE"])


if __name__ == "__main__":
    unittest.main()

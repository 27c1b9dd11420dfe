"""CSV -> orvane-build -> orvane-lookup round trips for several types and both families,
each over every variant: index or none, file or memory mode."""
import ipaddress
import unittest

from tools_cli import (COLUMNS, NUMBER_VARIABLES, UNAVAILABLE, VARIABLES, ToolTestCase,
                       as_published, csv_text, lookup_json, run, BUILD, LOOKUP, variable_of)

GAP = "-"

# Each case: a type, CSV rows (without header), and lookups: address -> index of the row
# expected to hold it, or GAP for an address that no row of the CSV covers.
CASES = [
    {
        "name": "type 1, both families, address texts and integers",
        "type": 1,
        "rows": [
            ["1.0.0.0", "1.0.0.255", "AU", "Australia"],
            ["16777472", "16778239", "CN", "China"],          # 1.0.1.0 - 1.0.3.255
            ["4294967296", "4294967551", "ZZ", "Integers"],   # above 2^32 - 1: ::1:0:0/120
            ["2001:db8::", "2001:db8:0:ffff:ffff:ffff:ffff:ffff", "DE", "Germany"],
            ["255.255.255.0", "255.255.255.255", "XT", "Top of IPv4"],
        ],
        "lookups": {
            "0.0.0.0": GAP, "1.0.0.0": 0, "1.0.0.255": 0, "1.0.1.0": 1, "1.0.3.255": 1,
            "1.0.4.0": GAP, "255.255.254.255": GAP, "255.255.255.0": 4,
            "255.255.255.255": 4, "::1": GAP, "::1:0:80": 2, "2001:db8::1": 3,
            "2001:db8:0:ffff:ffff:ffff:ffff:ffff": 3, "2001:db8:1::": GAP,
            "::ffff:1.0.2.3": 1,  # IPv4-mapped: answered from the IPv4 table
        },
    },
    {
        "name": "type 5, coordinates signed, integral and with exponent",
        "type": 5,
        "rows": [
            ["10.0.0.0", "10.255.255.255", "AU", "Australia", "New South Wales", "Sydney",
             "-33.8688", "151.2093"],
            ["2a00::", "2a00:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "IS", "Iceland",
             "Capital Region", "Reykjavik", "64", "-2.19e1"],
        ],
        "lookups": {"10.1.2.3": 0, "2a00:1::": 1, "9.255.255.255": GAP, "2a01::": GAP},
    },
    {
        "name": "type 7, IPv6 only, texts that need CSV quoting",
        "type": 7,
        "rows": [
            ["2001:db8::", "2001:db8::ffff", "US", "United States", "Washington, D.C.",
             "Washington", 'The "Good" ISP', "example.com"],
            ["2001:db8::1:0", "2001:db8::1:ffff", "FR", "France", "", "Paris", "ISP\nTwo",
             "exemple.fr"],
        ],
        "lookups": {"2001:db8::abcd": 0, "2001:db8::1:1": 1, "8.8.8.8": GAP, "::": GAP},
    },
    {
        "name": "type 26, every field",
        "type": 26,
        "rows": [
            ["192.0.2.0", "192.0.2.255", "NZ", "New Zealand", "Auckland", "Auckland",
             "-36.8485", "174.7633", "1010", "+12:00", "Example ISP", "example.nz", "DSL",
             "64", "09", "NZXX0001", "Auckland Airport", "530", "01", "Vodafone", "-3.5",
             "ISP", "Unicast", "IAB19", "Central", "64512", "Example AS", "s1", "s2", "s3"],
        ],
        "lookups": {"192.0.2.77": 0, "192.0.3.0": GAP},
    },
]

VARIANTS = [([], "file"), ([], "memory"), (["--no-index"], "file"),
            (["--no-index"], "memory")]


def expected_variables(db_type, row, address):
    """The 26 variables as the module would publish them for row (None: a gap row)."""
    fields = COLUMNS[db_type]
    values = {}
    for i, field in enumerate(fields):
        number = field in ("latitude", "longitude", "elevation")
        value = row[i + 2] if row is not None else ("0" if number else GAP)
        # An empty field is one the row lacks, as in a gap.
        values[variable_of(field)] = value if value or number else GAP
    out = []
    for name in VARIABLES:
        if name == "ORVANE_IP":
            out.append((name, address))
        elif name in NUMBER_VARIABLES:
            out.append((name, as_published(values.get(name, "0"))))
        else:
            out.append((name, values.get(name, UNAVAILABLE)))
    return out


def network_of(row):
    """ORVANE_NETWORK for a row of the CSV: CIDR when its range is one prefix, else
    first-last (Python's ipaddress, not the module's code, decides which)."""
    ends = [ipaddress.ip_address(int(end) if end.isdigit() else end) for end in row[:2]]
    networks = list(ipaddress.summarize_address_range(*ends))
    return str(networks[0]) if len(networks) == 1 else "%s-%s" % tuple(ends)


class RoundTrip(ToolTestCase):
    def test_cases(self):
        for case in CASES:
            for options, mode in VARIANTS:
                with self.subTest(case=case["name"], options=options, mode=mode):
                    self.check_case(case, options, mode)

    def check_case(self, case, options, mode):
        db = self.build_ok(case["type"], csv_text(case["rows"]), options=options)
        addresses = list(case["lookups"])
        status, objects = lookup_json(db, addresses, mode)
        self.assertEqual(status, 0)
        self.assertEqual(len(objects), len(addresses))
        for address, answer in zip(addresses, objects):
            which = case["lookups"][address]
            row = None if which == GAP else case["rows"][which]
            self.assertEqual(answer[:-2], expected_variables(case["type"], row, address),
                             address)
            self.assertEqual(answer[-2][0], "ORVANE_NETWORK")
            self.assertEqual(answer[-1][0], "ORVANE_CONTINENT_CODE")
            if row is not None:
                self.assertEqual(answer[-2][1], network_of(row), address)

    def test_plain_output_lists_the_fields_of_the_type(self):
        case = CASES[3]
        db = self.build_ok(26, csv_text(case["rows"]))
        done = run([LOOKUP, db, "192.0.2.1"])
        self.assertEqual(done.returncode, 0)
        values = dict(zip(COLUMNS[26], case["rows"][0][2:]))
        # Result field order, as the variables are published, then the supplements.
        order = [v[len("ORVANE_"):].lower() for v in VARIABLES[1:]]
        order += ["supplement_1", "supplement_2", "supplement_3"]
        numbers = {"latitude", "longitude", "elevation"}
        expected = "192.0.2.1\n" + "".join(
            "  %s: %s\n" % (f, as_published(values[f]) if f in numbers else values[f])
            for f in order) + "  continent_code: OC\n"  # of NZ
        self.assertEqual(done.stdout.decode(), expected)

    def test_csv_forms(self):
        # Byte order mark, header, CRLF line ends, blank lines, a quoted field holding a
        # line break, a comma and a doubled quote, and a last line without a line end.
        text = (b"\xef\xbb\xbffrom,to,country_short,country_long,region,city\r\n"
                b"\r\n"
                b"1.2.3.0,1.2.3.255,GB,\"United Kingdom\",\"North\r\nEast, \"\"NE\"\"\","
                b"Newcastle\r\n"
                b"\n"
                b"\"1.2.4.0\",1.2.4.255,IE,Ireland,Leinster,Dublin")
        db = self.build_ok(3, text)
        status, objects = lookup_json(db, ["1.2.3.4", "1.2.4.4"])
        self.assertEqual(status, 0)
        first, second = dict(objects[0]), dict(objects[1])
        self.assertEqual(first["ORVANE_REGION"], 'North\r\nEast, "NE"')
        self.assertEqual(first["ORVANE_CITY"], "Newcastle")
        self.assertEqual(second["ORVANE_COUNTRY_LONG"], "Ireland")
        self.assertEqual(second["ORVANE_CITY"], "Dublin")

    def test_first_line_is_data_when_from_is_an_address(self):
        db = self.build_ok(1, b"0,16777215,AA,First\n16777216,4294967295,BB,Rest\n")
        status, objects = lookup_json(db, ["0.0.0.1", "1.0.0.0"])
        self.assertEqual(status, 0)
        self.assertEqual([dict(o)["ORVANE_COUNTRY_LONG"] for o in objects], ["First", "Rest"])

    def test_columns_option_prints_the_csv_order(self):
        for db_type, fields in COLUMNS.items():
            done = run([BUILD, "--type", str(db_type), "--columns"])
            self.assertEqual(done.stdout.decode().strip(), ",".join(["from", "to"] + fields))

    def test_column_count_above_the_types_own(self):
        db = self.build_ok(1, b"1.0.0.0,1.0.0.255,AU,Australia\n", options=["--column-count", "6"])
        done = run([LOOKUP, "--info", db])
        self.assertIn("column count: 6\n", done.stdout.decode())
        status, objects = lookup_json(db, ["1.0.0.1"])
        self.assertEqual(dict(objects[0])["ORVANE_COUNTRY_SHORT"], "AU")


if __name__ == "__main__":
    unittest.main()

"""orvane-lookup --format tsv|csv: one line per address with the variables of --fields,
the values those of --json for the same address, whatever bytes the texts hold and however
the input is cut into reads."""
import csv
import io
import json
import os
import unittest

from test_json_output import ESCAPES
from tools_cli import LOOKUP, VARIABLES, ToolTestCase, csv_text, run

ROWS = [["10.0.0.0", "10.0.0.255", "TE", "Tenland", "Ten Region", "Ten City", "10.5", "-20.25"],
        ["10.0.1.0", "10.0.1.9", "EL", "Elland", "El Region", "El City", "-0.0000001", "179.99"],
        ["2001:db8::", "2001:db8::ffff", "SI", "Sixland", "Six Region", "Six City", "1", "2"]]
# Found in both families and in a gap, the IPv6 forms of an IPv4 address, a zone, invalid
# texts, and what no range holds.
ADDRESSES = ["10.0.0.1", "10.0.1.9", "10.0.1.10", "::ffff:10.0.0.9", "2001:db8::1",
             "fe80::1%eth0", "nonsense", "1.2.3", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"]
FIELD_LISTS = [
    ("ip,country_short,city,latitude,longitude,network",
     ["ORVANE_IP", "ORVANE_COUNTRY_SHORT", "ORVANE_CITY", "ORVANE_LATITUDE",
      "ORVANE_LONGITUDE", "ORVANE_NETWORK"]),
    ("ORVANE_NETWORK,orvane_city,City,IP", ["ORVANE_NETWORK", "ORVANE_CITY", "ORVANE_CITY",
                                            "ORVANE_IP"]),
    ("continent_code,ip", ["ORVANE_CONTINENT_CODE", "ORVANE_IP"]),
    ("isp", ["ORVANE_ISP"]),  # a field the type lacks: the unavailable text
    (None, VARIABLES),
]


def tsv_values(line):
    """The values of a TSV line, its escapes undone."""
    out = []
    for field in line.split("\t"):
        value, i = "", 0
        while i < len(field):
            if field[i] == "\\":
                value += {"t": "\t", "n": "\n", "r": "\r", "\\": "\\"}[field[i + 1]]
                i += 2
            else:
                value += field[i]
                i += 1
        out.append(value)
    return out


class Batch(ToolTestCase):
    def setUp(self):
        super().setUp()
        self.db = self.build_ok(5, csv_text(ROWS))

    def json_answer(self, address, names):
        """The values --json gives for names: those of a result, or ORVANE_IP and empty
        values for an address that no range holds."""
        answer = json.loads(run([LOOKUP, "--json", self.db, address]).stdout)
        if answer.get("found") is False:
            zoneless = address.split("%")[0]
            return [zoneless if n == "ORVANE_IP" else "" for n in names]
        return [answer[n] for n in names]

    def test_lines_hold_the_values_of_json(self):
        for fields, names in FIELD_LISTS:
            for mode in ("file", "memory"):
                with self.subTest(fields=fields, mode=mode):
                    options = ["--mode", mode] + (["--fields", fields] if fields else [])
                    tsv = run([LOOKUP, "--format", "tsv"] + options + [self.db] + ADDRESSES)
                    self.assertEqual(tsv.returncode, 1, tsv.stderr)  # not all found
                    lines = tsv.stdout.decode().split("\n")
                    self.assertEqual(lines[-1], "")
                    want = [self.json_answer(a, names) for a in ADDRESSES]
                    self.assertEqual([tsv_values(line) for line in lines[:-1]], want)
                    done = run([LOOKUP, "--format", "csv"] + options + [self.db] + ADDRESSES)
                    rows = list(csv.reader(io.StringIO(done.stdout.decode(), newline="")))
                    self.assertEqual(rows, [names] + want)

    def test_texts_of_any_bytes_keep_their_field(self):
        awkward = [b'comma, and "quote"', b"tab\there", b"line\nfeed", b"cr\rhere",
                   b"back\\slash", b"\\t not a tab"] + [city for city, _ in ESCAPES]
        rows = b"".join(b'10.0.%d.0,10.0.%d.255,XX,Country,Region,"%s"\n' %
                        (i, i, city.replace(b'"', b'""')) for i, city in enumerate(awkward))
        db = self.build_ok(3, rows, name="awkward.bin")
        addresses = ["10.0.%d.1" % i for i in range(len(awkward))]
        tsv = run([LOOKUP, "--format", "tsv", "--fields", "city,ip", db] + addresses)
        lines = tsv.stdout.split(b"\n")[:-1]
        self.assertEqual(len(lines), len(awkward))
        for line, city, address in zip(lines, awkward, addresses):
            self.assertEqual(tsv_values(line.decode("latin-1")),
                             [city.decode("latin-1"), address])
        done = run([LOOKUP, "--format", "csv", "--fields", "city,ip", db] + addresses)
        rows = list(csv.reader(io.StringIO(done.stdout.decode("latin-1"), newline="")))
        self.assertEqual(rows[1:], [[c.decode("latin-1"), a] for c, a in zip(awkward, addresses)])

    def test_a_stream_read_in_pieces_is_answered_line_by_line(self):
        # Many lines (several input and output blocks), CR LF and LF, empty lines, a line
        # longer than a block, and a last line without its line end.
        lines = [ADDRESSES[i % len(ADDRESSES)] for i in range(30000)]
        stream = "".join(a + ("\r\n" if i % 3 else "\n") + ("\n" if i % 7 == 0 else "")
                         for i, a in enumerate(lines))
        stream += "9" * 100000 + "\n" + "10.0.0.1"
        lines += ["9" * 100000, "10.0.0.1"]
        fields = ["--fields", "ip,city,network"]
        one_by_one = {a: self.json_answer(a, ["ORVANE_IP", "ORVANE_CITY", "ORVANE_NETWORK"])
                      for a in set(lines)}
        piped = run([LOOKUP, "--format", "tsv"] + fields + [self.db], stdin=stream.encode())
        path = self.write(stream.encode(), "addresses.txt")
        from_file = run([LOOKUP, "--format", "tsv", "--mode", "file", "--input", path] + fields +
                        [self.db])
        self.assertEqual(piped.stdout, from_file.stdout)
        got = [tsv_values(line) for line in piped.stdout.decode().split("\n")[:-1]]
        self.assertEqual(got, [one_by_one[a] for a in lines])
        self.assertEqual(piped.returncode, 1)

    def test_exit_status(self):
        found = run([LOOKUP, "--format", "csv", self.db, "10.0.0.1", "2001:db8::2"])
        self.assertEqual((found.returncode, found.stderr), (0, b""))
        for args in (["--fields", "city", self.db, "10.0.0.1"],  # no --format
                     ["--format", "json", self.db],
                     ["--format", "tsv", "--fields", "city,nope", self.db],
                     ["--format", "tsv", "--fields", "", self.db],
                     ["--format", "tsv", "--json", self.db],
                     ["--format", "tsv", "--input", self.db, self.db, "10.0.0.1"],
                     ["--format", "tsv", "--input", self.path("missing.txt"), self.db]):
            with self.subTest(args=args):
                done = run([LOOKUP] + args)
                self.assertEqual(done.returncode, 2, done.stdout)
                self.assertEqual(done.stdout, b"")
                self.assertTrue(done.stderr.startswith(b"orvane-lookup: "), done.stderr)

    def test_input_without_format_is_read_as_standard_input(self):
        path = self.write(b"10.0.0.1\n\n10.0.1.0\r\n", "addresses.txt")
        by_file = run([LOOKUP, "--json", "--input", path, self.db])
        by_stdin = run([LOOKUP, "--json", self.db], stdin=b"10.0.0.1\n\n10.0.1.0\r\n")
        self.assertEqual((by_file.returncode, by_file.stdout), (0, by_stdin.stdout))
        self.assertEqual(len(by_file.stdout.splitlines()), 2)


if __name__ == "__main__":
    unittest.main(verbosity=2)

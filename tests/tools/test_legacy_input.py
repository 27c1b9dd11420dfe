"""orvane-build over legacy GeoIP files, Debian's geoip-database (GeoIP.dat, GeoIPv6.dat):
told by their content, both families in one build, every answer as libGeoIP gives it (read
here through libGeoIP itself), joined with CSV input, and the editions that map onto no field
refused by name. No tool of ours writes legacy files: the other editions are made by changing
the edition byte of a copy of GeoIP.dat, which libGeoIP then reads as that edition."""
import ctypes
import gzip
import ipaddress
import os
import random
import shutil
import unittest

from tools_cli import BUILD, LOOKUP, ToolTestCase, lookup_json, run

COUNTRY_V4 = "/usr/share/GeoIP/GeoIP.dat"
COUNTRY_V6 = "/usr/share/GeoIP/GeoIPv6.dat"
GEOIP_MEMORY_CACHE = 1


class LibGeoIP:
    """The country answers of Debian's libGeoIP for one file."""

    def __init__(self, path):
        self.lib = ctypes.CDLL("libGeoIP.so.1")
        for name in ("GeoIP_country_code_by_addr", "GeoIP_country_name_by_addr",
                     "GeoIP_country_code_by_addr_v6", "GeoIP_country_name_by_addr_v6"):
            getattr(self.lib, name).restype = ctypes.c_char_p
            getattr(self.lib, name).argtypes = [ctypes.c_void_p, ctypes.c_char_p]
        self.lib.GeoIP_open.restype = ctypes.c_void_p
        self.lib.GeoIP_open.argtypes = [ctypes.c_char_p, ctypes.c_int]
        self.lib.GeoIP_delete.argtypes = [ctypes.c_void_p]
        self.gi = self.lib.GeoIP_open(path.encode(), GEOIP_MEMORY_CACHE)
        assert self.gi, path

    def close(self):
        self.lib.GeoIP_delete(self.gi)

    def country(self, address):
        """(code, name), or ("-", "-") where libGeoIP knows no country."""
        v6 = "_v6" if ":" in address else ""
        code = getattr(self.lib, "GeoIP_country_code_by_addr" + v6)(self.gi, address.encode())
        name = getattr(self.lib, "GeoIP_country_name_by_addr" + v6)(self.gi, address.encode())
        if code is None or code == b"--":
            return "-", "-"
        return code.decode(), name.decode("latin-1")


def random_addresses(rng, count):
    """IPv4 addresses over the whole space, IPv6 ones over the prefixes the registries hand
    out (mostly in the data, some in its gaps), and the IPv6 forms of IPv4 addresses."""
    v4 = [str(ipaddress.IPv4Address(rng.getrandbits(32))) for _ in range(count)]
    v6 = []
    for _ in range(count):
        top = rng.choice([0x2001, 0x2400, 0x2403, 0x2600, 0x2604, 0x2800, 0x2a00, 0x2a02,
                          0x2c0f])
        v6.append(str(ipaddress.IPv6Address(top << 112 | rng.getrandbits(20) << 92 |
                                            rng.getrandbits(92))))
    return v4, v6


@unittest.skipUnless(os.path.exists(COUNTRY_V4) and os.path.exists(COUNTRY_V6),
                     "Debian's geoip-database is not installed")
class LegacyInput(ToolTestCase):
    def build(self, inputs, name="geo.bin"):
        out = self.path(name)
        done = run([BUILD] + inputs + [out])
        self.assertEqual(done.returncode, 0, done.stderr.decode(errors="replace"))
        return out, done

    def edition_copy(self, edition, name):
        """A copy of GeoIP.dat whose structure marker names another edition."""
        with open(COUNTRY_V4, "rb") as f:
            data = bytearray(f.read())
        self.assertEqual(data[-4:], b"\xff\xff\xff\x01")
        data[-1] = edition
        return self.write(bytes(data), name)

    def test_both_families_answer_as_libgeoip(self):
        db, done = self.build([COUNTRY_V4, COUNTRY_V6])
        self.assertEqual(done.stderr, b"")
        self.assertRegex(done.stdout.decode(), r"geo.bin: type 1, \d+ IPv4 rows, \d+ IPv6 rows")
        rng = random.Random(27)
        v4, v6 = random_addresses(rng, 3000)
        cases = [(COUNTRY_V4, v4), (COUNTRY_V6, v6)]
        for source, addresses in cases:
            geoip = LibGeoIP(source)
            self.addCleanup(geoip.close)
            _, answers = lookup_json(db, addresses, mode="memory")
            found = 0
            for address, answer in zip(addresses, answers):
                answer = dict(answer)
                want = geoip.country(address)
                found += want[0] != "-"
                with self.subTest(address=address):
                    self.assertEqual((answer["ORVANE_COUNTRY_SHORT"],
                                      answer["ORVANE_COUNTRY_LONG"]), want)
            # Both answers and gaps were tried in each family.
            self.assertGreater(found, len(addresses) // 20, source)
            self.assertLess(found, len(addresses), source)

    def test_ipv4_in_the_ipv6_file_is_left_to_the_ipv4_file(self):
        # GeoIPv6.dat answers ::ffff:8.8.8.8, 2002:808:808:: and ::8.8.8.8 too; here the first
        # two are looked up in the IPv4 table, which only GeoIP.dat fills, and ::/96 is left
        # out of the IPv6 table, as it is of an MMDB file's.
        only_v6, _ = self.build([COUNTRY_V6], "v6.bin")
        both, _ = self.build([COUNTRY_V4, COUNTRY_V6], "both.bin")
        forms = ["8.8.8.8", "::ffff:8.8.8.8", "2002:808:808::1", "::8.8.8.8"]
        _, answers = lookup_json(only_v6, forms)
        self.assertEqual([dict(a)["ORVANE_COUNTRY_SHORT"] for a in answers], ["-"] * 4)
        _, answers = lookup_json(both, forms)
        self.assertEqual([dict(a)["ORVANE_COUNTRY_SHORT"] for a in answers],
                         ["US", "US", "US", "-"])

    def test_told_by_content_not_by_name(self):
        plain = self.path("countries")
        shutil.copyfile(COUNTRY_V4, plain)
        _, named = self.build([COUNTRY_V4], "named.bin")
        _, unnamed = self.build([plain], "unnamed.bin")
        self.assertEqual(named.stdout.replace(b"named.bin", b""),
                         unnamed.stdout.replace(b"unnamed.bin", b""))

    def test_joined_with_csv(self):
        # The ASN rows give asn and as; the countries stay libGeoIP's, names included.
        asn = self.write(b"8.8.8.0,8.8.8.255,15169,Google LLC\n", "asn.csv")
        db, _ = self.build([COUNTRY_V4, COUNTRY_V6, asn])
        _, answers = lookup_json(db, ["8.8.8.8", "8.8.9.1", "2001:4860:4860::8888"])
        got = [(dict(a)["ORVANE_COUNTRY_SHORT"], dict(a)["ORVANE_ASN"], dict(a)["ORVANE_AS"])
               for a in answers]
        self.assertEqual(got, [("US", "15169", "Google LLC"), ("US", "-", "-"),
                               ("US", "-", "-")])
        geoip = LibGeoIP(COUNTRY_V6)
        self.addCleanup(geoip.close)
        vietnam = "2001:ee0::1"
        self.assertEqual(geoip.country(vietnam), ("VN", "Vietnam"))
        _, [answer] = lookup_json(db, [vietnam])
        self.assertEqual(dict(answer)["ORVANE_COUNTRY_LONG"], "Vietnam")
        # With another input that gives countries (named from iso-codes), the legacy file's
        # names are iso-codes' too, so that one code has one name in the file.
        countries = self.write(b"network,country_short\n8.8.8.0/24,US\n", "cc.csv")
        db, _ = self.build([COUNTRY_V6, countries], "iso.bin")
        _, answers = lookup_json(db, [vietnam, "8.8.8.8"])
        self.assertEqual([dict(a)["ORVANE_COUNTRY_LONG"] for a in answers],
                         ["Viet Nam", "United States"])

    def test_other_editions(self):
        # The Netspeed edition has the Country edition's layout: its ids 1 to 3 are speeds.
        netspeed = self.edition_copy(10, "netspeed.dat")
        db, _ = self.build([netspeed], "netspeed.bin")
        geoip = LibGeoIP(COUNTRY_V4)
        self.addCleanup(geoip.close)
        rng = random.Random(3)
        addresses, _ = random_addresses(rng, 2000)
        speeds = {"AP": "Dialup", "EU": "Cable/DSL", "AD": "Corporate"}  # ids 1, 2, 3
        _, answers = lookup_json(db, addresses)
        for address, answer in zip(addresses, answers):
            with self.subTest(address=address):
                want = speeds.get(geoip.country(address)[0], "-")
                self.assertEqual(dict(answer)["ORVANE_NETSPEED"], want)
        cases = [  # edition byte, the edition named in the refusal
            (8, "GeoIP Proxy Edition"),
            (8 + 105, "GeoIP Proxy Edition"),  # libGeoIP's numbers from 106 on
        ]
        for edition, name in cases:
            with self.subTest(edition=edition):
                path = self.edition_copy(edition, "edition.dat")
                out = self.path("edition.bin")
                done = run([BUILD, path, out])
                self.assertEqual(done.returncode, 1)
                self.assertEqual(done.stderr.decode(),
                                 "orvane-build: %s: a legacy GeoIP file of the %s, whose data "
                                 "map onto no field of a BIN file\n" % (path, name))
                self.assertFalse(os.path.exists(out))

    def test_refused_inputs(self):
        with open(COUNTRY_V4, "rb") as f:
            data = f.read()
        packed = self.write(gzip.compress(data), "GeoIP.dat.gz")
        cut = self.write(data[:len(data) // 2], "cut.dat")
        # The marker of an edition this libGeoIP cannot open: its segment bytes are missing.
        unknown = self.write(data[:-1] + b"\x1c", "usertype.dat")
        # Latin-1 text may end as a legacy file does; it is read as CSV (and refused as such).
        latin = self.write(b"10.0.0.0,10.0.0.255,XX,\xff\xff\xff\n", "latin-1.csv")
        cases = [
            (packed, "gzip: decompress it first (gunzip -k %s)" % packed),
            (cut, "neither an MMDB file (no metadata at its end: a truncated file?), nor a "
                  "legacy GeoIP file (no structure marker at its end), nor CSV text (it holds "
                  "NUL bytes)"),
            (unknown, "it ends as a legacy GeoIP file does, but libGeoIP cannot open it (a "
                      "damaged file, or an edition this libGeoIP does not know?)"),
        ]
        for path, message in cases:
            with self.subTest(path=os.path.basename(path)):
                done = run([BUILD, path, COUNTRY_V6, self.path("out.bin")])
                self.assertEqual(done.returncode, 1)
                self.assertEqual(done.stderr.decode(), "orvane-build: %s: %s\n" % (path, message))
                self.assertFalse(os.path.exists(self.path("out.bin")))
        # Refused as CSV, a bad command line: CSV rows of a type need --type.
        done = run([BUILD, latin, COUNTRY_V6, self.path("out.bin")])
        self.assertEqual(done.returncode, 2)
        self.assertEqual(done.stderr.decode(), "orvane-build: %s: --type is required for CSV "
                                               "in the columns of a type\n" % latin)


class ForeignFiles(ToolTestCase):
    """orvane-lookup, also --verify and --info, given a file that is no BIN file: the engine's
    reason, then one line naming the file's kind and the command that makes a BIN file."""

    def test_each_kind_is_named_with_its_command(self):
        csv = self.write(b"from,to,country_short,country_long\n1.0.0.0,1.0.0.255,AU,Australia\n",
                         "ranges.csv")
        gz = self.write(gzip.compress(b"1.0.0.0,1.0.0.255,AU,Australia\n"), "ranges.csv.gz")
        cases = [
            (csv, "%s is CSV text, not an Orvane BIN file: orvane-build %s ranges.bin makes one "
                  "of it (--type N for the columns of type N)" % (csv, csv)),
            (gz, "%s is gzip-compressed, not an Orvane BIN file: gunzip -k %s, then orvane-build "
                 "%s ranges.bin makes one of what it holds" % (gz, gz, gz[:-3])),
        ]
        if os.path.exists(COUNTRY_V4):
            cases.append((COUNTRY_V4, "%s is a legacy GeoIP file, not an Orvane BIN file: "
                          "orvane-build %s GeoIP.bin makes one of it (GeoIP.dat and GeoIPv6.dat "
                          "together into one)" % (COUNTRY_V4, COUNTRY_V4)))
        mmdb = os.path.join(os.environ.get("ORVANE_SOURCE_DIR", "."), "tests", "tools",
                            "make_mmdb.pl")
        made = run(["perl", mmdb, "nested", self.path("city.mmdb")])
        if made.returncode == 0:
            path = self.path("city.mmdb")
            cases.append((path, "%s is an MMDB file, not an Orvane BIN file: orvane-build %s "
                          "city.bin makes one of it" % (path, path)))
        for path, line in cases:
            for options in ([path, "1.0.0.1"], ["--verify", path], ["--info", path]):
                with self.subTest(options=options):
                    done = run([LOOKUP] + options)
                    self.assertEqual(done.returncode, 2)
                    lines = done.stderr.decode().splitlines()
                    self.assertEqual(len(lines), 2, lines)
                    self.assertTrue(lines[0].startswith("orvane-lookup: %s: " % path), lines)
                    self.assertEqual(lines[1], "orvane-lookup: " + line)

    def test_a_bin_file_cut_short_gets_no_such_line(self):
        db = self.build_ok(1, b"1.0.0.0,1.0.0.255,AU,Australia\n")
        with open(db, "rb") as f:
            data = f.read()
        cut = self.write(data[:20], "cut.bin")
        done = run([LOOKUP, cut, "1.0.0.1"])
        self.assertEqual(done.returncode, 2)
        self.assertEqual(len(done.stderr.decode().splitlines()), 1, done.stderr)


if __name__ == "__main__":
    unittest.main()

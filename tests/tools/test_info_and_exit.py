"""orvane-lookup --info, the exit statuses 0/1/2, addresses from standard input, and the
engine's own messages for a database that cannot be opened."""
import os
import subprocess
import unittest

from tools_cli import LOOKUP, ToolTestCase, run

BOTH = b"1.0.0.0,1.0.0.255,AU,Australia\n2001:db8::,2001:db8::ff,DE,Germany\n"
IPV4 = b"1.0.0.0,1.0.0.255,AU,Australia\n"
INCORRECT = (b"Incorrect Orvane BIN file format. Please make sure that you are using the "
             b"latest Orvane BIN file.")


def info(path):
    done = run([LOOKUP, "--info", path])
    lines = done.stdout.decode().splitlines()
    return done.returncode, dict(line.split(": ", 1) for line in lines)


class Info(ToolTestCase):
    def test_header_of_each_variant(self):
        # (CSV, build options, expected lines); each family has gap rows below and above.
        cases = [
            (BOTH, [], {"type": "1", "column count": "2", "IPv4 rows": "3", "IPv6 rows": "3",
                        "IPv4 index": "present (position 65)",
                        "IPv6 index": "present (position 524353)"}),
            (BOTH, ["--no-index"], {"IPv4 index": "absent", "IPv6 index": "absent"}),
            (IPV4, [], {"IPv6 rows": "0 (no IPv6 table)", "IPv6 index": "absent",
                        "IPv4 index": "present (position 65)"}),
            (IPV4, ["--ipv6-table"], {"IPv6 rows": "1"}),
            (IPV4, ["--column-count", "9"], {"column count": "9"}),
        ]
        for csv_bytes, options, expected in cases:
            with self.subTest(options=options, csv=csv_bytes):
                db = self.build_ok(1, csv_bytes, options=options)
                status, lines = info(db)
                self.assertEqual(status, 0)
                self.assertEqual(lines["file"], db)
                self.assertEqual(lines["file size"], "%d bytes" % os.path.getsize(db))
                self.assertEqual(lines["format code"], "1")
                for name, value in expected.items():
                    self.assertEqual(lines[name], value, name)


class ExitStatus(ToolTestCase):
    def test_statuses(self):
        db = self.build_ok(1, IPV4)
        cases = [
            (["1.0.0.1"], 0),
            (["1.0.0.1", "200.1.1.1"], 0),            # a gap row is an answer too
            (["1.0.0.1", "not-an-address"], 1),
            (["2001:db8::1"], 1),                      # IPv6 in an IPv4-only file
            ([], 0),                                   # stdin, empty
        ]
        for addresses, status in cases:
            for mode in ("file", "memory"):
                with self.subTest(addresses=addresses, mode=mode):
                    done = run([LOOKUP, "--mode", mode, db] + addresses)
                    self.assertEqual(done.returncode, status)

    def test_database_that_cannot_be_opened(self):
        missing = self.path("missing.bin")
        done = run([LOOKUP, missing, "1.0.0.1"])
        self.assertEqual(done.returncode, 2)
        self.assertEqual(done.stdout,
                         b"Orvane library error in opening database %s.\n" % missing.encode())
        damaged = self.write(b"\x01\x02" + b"\x00" * 100, name="damaged.bin")
        for args in ([damaged, "1.0.0.1"], ["--info", damaged], ["--json", damaged]):
            with self.subTest(args=args):
                done = run([LOOKUP] + args)
                self.assertEqual(done.returncode, 2)
                # With --json, standard output is kept for JSON alone.
                self.assertIn(INCORRECT, done.stderr if "--json" in args else done.stdout)

    def test_paths_that_are_no_regular_file_do_not_hang(self):
        fifo = self.path("pipe.bin")
        os.mkfifo(fifo)
        for path in (fifo, self.folder, "/dev/zero"):
            for args in (["--info", path], ["--verify", path], [path, "1.0.0.1"]):
                with self.subTest(args=args):
                    done = subprocess.run([LOOKUP] + args, capture_output=True, timeout=10)
                    self.assertEqual(done.returncode, 2)
                    self.assertEqual(done.stdout, b"Orvane library error in opening database "
                                                  b"%s.\n" % path.encode())
                    self.assertIn(b"orvane-lookup: %s: is a" % path.encode(), done.stderr)

    def test_command_line_errors(self):
        db = self.build_ok(1, IPV4)
        for args in ([], ["--mode", "disk", db], ["--mode"], ["--info", db, "1.0.0.1"],
                     ["--verbose", db]):
            with self.subTest(args=args):
                done = run([LOOKUP] + args)
                self.assertEqual(done.returncode, 2)
                self.assertIn(b"Try 'orvane-lookup --help' for more information.", done.stderr)

    def test_addresses_from_standard_input(self):
        db = self.build_ok(1, BOTH)
        done = run([LOOKUP, db], stdin=b"1.0.0.1\r\n\n2001:db8::5\nnope")
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stdout.decode(),
                         "1.0.0.1\n  country_short: AU\n  country_long: Australia\n"
                         "  continent_code: OC\n"
                         "2001:db8::5\n  country_short: DE\n  country_long: Germany\n"
                         "  continent_code: EU\n"
                         "nope\n  error: INVALID IP ADDRESS\n")
        done = run([LOOKUP, db, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"])
        self.assertEqual(done.returncode, 1)
        self.assertIn(b"not found: no range holds this address", done.stdout)

    def test_a_link_local_zone_is_looked_past(self):
        db = self.build_ok(1, b"fe80::,febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff,LL,Link\n")
        cases = [  # address, exit status, what standard output holds
            ("fe80::1%lo", 0, "fe80::1\n  country_short: LL\n  country_long: Link\n"
                            "  continent_code: -\n"),
            ("fe80::1%eth0", 0, "fe80::1\n  country_short: LL\n  country_long: Link\n"
                            "  continent_code: -\n"),
            # No zone after the sign, or no IPv6 address before it: no address.
            ("fe80::1%", 1, "fe80::1%\n  error: INVALID IP ADDRESS\n"),
            ("1.2.3.4%lo", 1, "1.2.3.4%lo\n  error: INVALID IP ADDRESS\n"),
        ]
        for address, status, output in cases:
            with self.subTest(address=address):
                done = run([LOOKUP, db, address])
                self.assertEqual((done.returncode, done.stdout.decode()), (status, output))
        done = run([LOOKUP, db], stdin=b"fe80::1%lo\n")
        self.assertEqual(done.stdout.decode().splitlines()[0], "fe80::1")


class Verify(ToolTestCase):
    def test_sound_cut_and_unopenable_files(self):
        db = self.build_ok(1, BOTH)
        with open(db, "rb") as f:
            whole = f.read()
        cut = self.write(whole[:-3], name="cut.bin")  # an interrupted copy
        missing = self.path("missing.bin")
        cases = [  # file, exit status, what standard output holds
            (db, 0, b"%s: the file is sound\n" % db.encode()),
            (cut, 1, b"%s: IPv6 row 1 at offset " % cut.encode()),  # Germany, the last text
            (missing, 2, b"Orvane library error in opening database %s.\n" % missing.encode()),
        ]
        for path, status, output in cases:
            for mode in ("file", "memory"):
                with self.subTest(path=path, mode=mode):
                    done = run([LOOKUP, "--mode", mode, "--verify", path])
                    self.assertEqual(done.returncode, status, done.stdout)
                    self.assertTrue(done.stdout.startswith(output), done.stdout)
        # The cut file still answers, with the lost text empty, as it always did.
        done = run([LOOKUP, "--verify", cut])
        self.assertRegex(done.stdout, rb"the country_long text at offset \d+ .* runs past the end "
                                      rb"of the file \(%d bytes\)\n$" % (len(whole) - 3))

    def test_verify_takes_the_database_alone(self):
        db = self.build_ok(1, IPV4)
        for args in (["--verify", db, "1.0.0.1"], ["--verify", "--info", db]):
            with self.subTest(args=args):
                done = run([LOOKUP] + args)
                self.assertEqual(done.returncode, 2)
                self.assertIn(b"Try 'orvane-lookup --help' for more information.", done.stderr)


if __name__ == "__main__":
    unittest.main()

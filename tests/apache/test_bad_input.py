"""Bad input in a running Apache (the MPM named by ORVANE_MPM): a database damaged where only
a lookup meets it (refused at start), a database rewritten in place while the server runs,
and proxy header values of any length and any bytes. Each gets a clear answer, and the error log shows no
crash."""

import os
import socket
import struct
import time
import unittest

import orvane_httpd as h
from server_case import ServerTestCase, enabled, error_result, vhost

ALPHA = dict(country_short="AA", country_long="Alpha", region="Upper", city="Alpha City")
BRAVO = dict(country_short="BB", country_long="Bravo", region="Lower", city="Bravo City")
RANGES = [  # Bravo's row is damaged below; 10.10.0.0/16 loses its index entry.
    ("0.0.0.0", "9.9.8.255", ALPHA),
    ("9.9.9.0", "9.9.9.255", BRAVO),
    ("9.9.10.0", "255.255.255.255", ALPHA),
]
# The largest header field the server is configured to take, and values around it.
FIELD_LIMIT = 70000


def read_u32(data, offset):
    return struct.unpack_from("<I", data, offset)[0]


def damage(path):
    """Damage that the open check cannot see: in Bravo's row the country pointer lies past
    the end of the file and the region pointer names the file's last byte, whose length byte
    would run past the end; the index entry of 10.10.x.x names rows above the table. Changes
    the file in place, reading only its header and IPv4 table, and returns Bravo's row number,
    the row's file offset and its country pointer."""
    size = os.path.getsize(path)
    with open(path, "r+b") as f:
        header = f.read(64)
        column_count, ipv4_count = header[1], read_u32(header, 5)
        ipv4_base, index_base = read_u32(header, 9), read_u32(header, 21)
        width = column_count * 4
        f.seek(ipv4_base - 1)
        table = f.read(ipv4_count * width)
        row = next(r for r in range(ipv4_count) if read_u32(table, r * width) == 0x09090900)
        at = ipv4_base - 1 + row * width
        f.seek(at + 4)
        f.write(struct.pack("<II", size + 100, size - 1))  # country, region
        f.seek(index_base - 1 + 0x0A0A * 8)
        f.write(struct.pack("<II", ipv4_count + 5, ipv4_count + 9))
    return row, at, size + 100


def published(values, address):
    """The variables of a type 3 row: country, region and city; the rest unavailable."""
    out = error_result(address, h.UNAVAILABLE)
    out.update({"ORVANE_COUNTRY_SHORT": values["country_short"],
                "ORVANE_COUNTRY_LONG": values["country_long"],
                "ORVANE_REGION": values["region"], "ORVANE_CITY": values["city"]})
    return out


def raw_request(port, host, header_value):
    """GET /dump.lua with X-Forwarded-For holding header_value (bytes) exactly; returns the
    status and the environment's ORVANE_ variables, as bytes, from dump.lua."""
    request = (b"GET /dump.lua HTTP/1.0\r\nHost: " + host.encode() +
               b"\r\nX-Forwarded-For: " + header_value + b"\r\n\r\n")
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(request)
        chunks = []
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            chunks.append(chunk)
    response = b"".join(chunks)
    head, _, body = response.partition(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1])
    env = {}
    for line in body.split(b"\n"):
        parts = line.split(b"\t", 2)
        if len(parts) == 3 and parts[0] == b"env" and parts[1].startswith(b"ORVANE_"):
            env[parts[1].decode()] = parts[2]
    return status, env


class BadInputTests(ServerTestCase):

    @classmethod
    def setUpClass(cls):
        root = h.Root()
        cls.live = root.file("live.bin")
        cls.write_live(cls.live, "G1")
        proxy = "  OrvaneDetectProxy On\n"
        body = (
            # Header fields are read before the virtual host is chosen: server-wide.
            "LimitRequestFieldSize %d\n" % FIELD_LIMIT
            + "HttpProtocolOptions Unsafe\n"
            + vhost("live", enabled(cls.live, proxy)))
        cls.start_server(root, body)

    @staticmethod
    def write_live(path, generation):
        """A file whose size does not depend on generation (two letters)."""
        return h.write_database(path, 3, [("0.0.0.0", "255.255.255.255",
                                           dict(ALPHA, city=generation))])

    def env(self, host, address):
        return self.tables(host, [("X-Forwarded-For", address)])[0]

    def test_damage_only_a_lookup_meets_is_refused_at_start(self):
        # The whole file is verified once it is loaded: the first bad row and the offset of
        # its text are named, and the server does not start on such a file. (Lookups on a
        # file damaged after the check: test_database_file.)
        root = h.Root()  # not the running server's: its configuration must stay
        self.addCleanup(root.remove)
        damaged = h.write_database(root.file("damaged.bin"), 3, RANGES)
        row, at, country = damage(damaged)
        status, out, err = h.config_test(root, vhost("damaged", enabled(damaged)))
        self.assertNotEqual(status, 0)
        self.assertIn("Error opening dbFile! %s: the file is damaged: IPv4 row %d at offset %d: "
                      "the country_short text at offset %d lies past the end of the file"
                      % (damaged, row, at, country), err)

    def test_file_rewritten_in_place_answers_from_the_loaded_image_until_restart(self):
        self.assertEqual(self.env("live", "1.2.3.4")["ORVANE_CITY"], "G1")
        replacement = self.write_live(self.root.file("g2.bin"), "G2")
        with open(replacement, "rb") as f:
            data = f.read()
        self.assertEqual(len(data), os.path.getsize(self.live))
        # The same inode, the same size, new bytes: only the image loaded at start can
        # still give the old answers.
        with open(self.live, "r+b") as f:
            f.write(data)
        cities = {self.env("live", "1.2.3.%d" % i)["ORVANE_CITY"] for i in range(20)}
        self.assertEqual(cities, {"G1"})
        self.server.graceful()
        deadline = time.monotonic() + 15
        while self.env("live", "1.2.3.4")["ORVANE_CITY"] != "G2":
            self.assertLess(time.monotonic(), deadline, "the restart did not load the file")
            time.sleep(0.1)
        self.assertEqual({self.env("live", "5.6.7.8")["ORVANE_CITY"] for _ in range(10)},
                         {"G2"})
        self.assertEqual(self.server.parent_descriptors_to(self.live), 1)

    def test_header_values_of_any_length_and_bytes(self):
        # Every byte the server passes on: CR and LF end a field, and even with
        # HttpProtocolOptions Unsafe it answers 400 to VT and FF before any module runs.
        every_byte = bytes(b for b in range(1, 256) if b not in b"\r\n\x0b\x0c")
        cases = [  # name, X-Forwarded-For value (the server trims spaces at either end)
            ("8 KiB list", b", ".join([b"10.0.0.1"] * 900)),
            ("at the field limit", b"9" * (FIELD_LIMIT - len("X-Forwarded-For: ") - 2)),
            ("bytes 0x01 to 0xFF", b"x" + every_byte + b"x"),
            ("an address followed by high bytes", b"1.2.3.4\xff\xfe"),
            ("control bytes only", bytes(range(1, 9))),
        ]
        for name, value in cases:
            with self.subTest(name):
                status, env = raw_request(self.root.port, "live.test", value)
                self.assertEqual(status, 200)
                want = {k: v.encode("latin-1") for k, v in
                        error_result("", h.INVALID).items()}
                want["ORVANE_IP"] = value
                self.assertEqual(env, want)

        # Past the limit the server itself refuses the request, and goes on serving.
        status, env = raw_request(self.root.port, "live.test", b"1" * (FIELD_LIMIT + 10))
        self.assertEqual((status, env), (400, {}))
        self.expected_log = [r"AH00561:"]
        self.assertEqual(self.env("live", "9.9.8.1")["ORVANE_COUNTRY_SHORT"], "AA")


if __name__ == "__main__":
    unittest.main()

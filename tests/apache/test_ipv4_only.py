"""IPv4-only files (ipv6_count 0) whose unused IPv6 header fields hold other values, as
files of other producers do: the module in a running Apache (the MPM named by ORVANE_MPM)
and orvane-lookup in both access modes give the same answers: IPv4 addresses and the IPv6
forms that carry one are found, other IPv6 addresses get the IPv4-only error."""

import json
import os
import struct
import subprocess
import unittest

import orvane_httpd as h
from server_case import ServerTestCase, enabled, error_result, vhost

LOOKUP_TOOL = os.environ.get("ORVANE_LOOKUP_TOOL", "")

ALPHA = dict(country_short="AA", country_long="Alpha", region="Upper", city="Alpha City")
BRAVO = dict(country_short="BB", country_long="Bravo", region="Lower", city="Bravo City")
RANGES = [
    ("0.0.0.0", "1.2.2.255", ALPHA),
    ("1.2.3.0", "1.2.3.255", BRAVO),
    ("1.2.4.0", "255.255.255.255", ALPHA),
]
IPV6_BASE, IPV6_INDEX_BASE = 17, 25


def header_values(size):
    """(name, ipv6_base, ipv6_index_base) for a file of size bytes."""
    values = [("zero", 0), ("one", 1), ("inside", size // 2), ("one past the end", size + 1),
              ("all ones", 0xFFFFFFFF)]
    cases = [(name, v, v) for name, v in values]
    cases.append(("index outside, base zero", 0, size + 1))
    cases.append(("base outside, index inside", 0xFFFFFFFF, 65))
    return cases


def with_header(source, path, ipv6_base, ipv6_index_base):
    with open(source, "rb") as f:
        data = bytearray(f.read())
    struct.pack_into("<I", data, IPV6_BASE, ipv6_base)
    struct.pack_into("<I", data, IPV6_INDEX_BASE, ipv6_index_base)
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, 0o644)
    return path


def found(values, address):
    out = error_result(address, h.UNAVAILABLE)
    out.update({"ORVANE_" + k.upper(): v for k, v in values.items()})
    return out


# address, the variables every database of the table publishes for it
LOOKUPS = [
    ("1.2.3.4", found(BRAVO, "1.2.3.4")),
    ("9.9.9.9", found(ALPHA, "9.9.9.9")),
    ("255.255.255.255", found(ALPHA, "255.255.255.255")),
    ("::ffff:1.2.3.4", found(BRAVO, "::ffff:1.2.3.4")),
    ("2002:102:304::1", found(BRAVO, "2002:102:304::1")),
    ("2001:db8::1", error_result("2001:db8::1", h.IPV6_MISSING)),
    ("::1", error_result("::1", h.IPV6_MISSING)),
]


# orvane-lookup --json's ORVANE_NETWORK for each of LOOKUPS: the IPv4 range also for the IPv6
# forms that carry an IPv4 address.
NETWORKS = ["1.2.3.0/24", "1.2.4.0-255.255.255.255", "1.2.4.0-255.255.255.255", "1.2.3.0/24",
            "1.2.3.0/24", h.IPV6_MISSING, h.IPV6_MISSING]


def lookup_tool(database, mode, addresses):
    done = subprocess.run([LOOKUP_TOOL, "--mode", mode, "--json", database] + addresses,
                          capture_output=True, text=True, timeout=60)
    return done.returncode, [json.loads(line) for line in done.stdout.splitlines()]


class Ipv4OnlyTests(ServerTestCase):

    @classmethod
    def setUpClass(cls):
        root = cls.make_root()
        written = h.write_database(root.file("written.bin"), 3, RANGES)
        cls.cases = []
        body = ""
        for n, (name, base, index) in enumerate(header_values(os.path.getsize(written))):
            path = with_header(written, root.file("v4only-%d.bin" % n), base, index)
            cls.cases.append((name, "v4only-%d" % n, path))
            body += vhost("v4only-%d" % n, enabled(path, "  OrvaneDetectProxy On\n"))
        cls.start_server(root, body)

    def test_module_and_lookup_tool_agree_whatever_the_unused_fields_hold(self):
        addresses = [address for address, _ in LOOKUPS]
        for name, host, path in self.cases:
            for mode in ("file", "memory"):
                with self.subTest(name, mode=mode):
                    status, answers = lookup_tool(path, mode, addresses)
                    # 1: some address got an error result (the IPv6 ones)
                    self.assertEqual(status, 1)
                    networks = [answer.pop("ORVANE_NETWORK") for answer in answers]
                    for answer in answers:  # the continent: not published by default
                        answer.pop("ORVANE_CONTINENT_CODE")
                    self.assertEqual(answers, [want for _, want in LOOKUPS])
                    self.assertEqual(networks, NETWORKS)
                    # The whole-file check reads no IPv6 field of such a file either.
                    verify = subprocess.run([LOOKUP_TOOL, "--mode", mode, "--verify", path],
                                            capture_output=True, text=True, timeout=60)
                    self.assertEqual(verify.returncode, 0, verify.stdout)
            for address, want in LOOKUPS:
                with self.subTest(name, address=address):
                    env, notes = self.tables(host, [("X-Forwarded-For", address)])
                    self.assertEqual(env, want)
                    self.assertEqual(notes, want)


if __name__ == "__main__":
    unittest.main()

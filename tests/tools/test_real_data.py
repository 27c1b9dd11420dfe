"""Builds the real-data database (Debian's tor-geoipdb and iso-codes) with
scripts/build-real-db.sh and checks a few thousand addresses drawn from the source tables
against orvane-lookup: random addresses inside random ranges of both families, and
addresses between ranges, which must fall in gap rows."""
import ipaddress
import json
import os
import random
import subprocess
import unittest

from tools_cli import BUILD, LOOKUP, TIMEOUT, ToolTestCase, run

SOURCE = os.environ.get("ORVANE_SOURCE_DIR",
                        os.path.join(os.path.dirname(__file__), "..", ".."))
GEOIP = "/usr/share/tor/geoip"
GEOIP6 = "/usr/share/tor/geoip6"
ISO = "/usr/share/iso-codes/json/iso_3166-1.json"
SAMPLES = 2000      # per family
GAP_SAMPLES = 200   # per family
SEED = int(os.environ.get("ORVANE_TEST_SEED", "4"))

# IPv6 forms that carry an IPv4 address; lookups answer them from the IPv4 table.
IPV4_CARRYING = [ipaddress.ip_network(n) for n in ("::ffff:0:0/96", "2002::/16", "2001::/32")]


def source_ranges(path, to_number):
    out = []
    with open(path) as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            start, end, code = line.strip().split(",")
            out.append((to_number(start), to_number(end), code))
    return out


def ipv6_number(text):
    return int(ipaddress.IPv6Address(text))


class RealData(ToolTestCase):
    def test_addresses_from_the_source_tables(self):
        for path in (GEOIP, GEOIP6, ISO):
            if not os.path.exists(path):
                self.fail("%s is missing: run scripts/install-deps.sh" % path)
        db = self.path("real.bin")
        env = dict(os.environ, ORVANE_BUILD_TOOL=BUILD)
        done = subprocess.run([os.path.join(SOURCE, "scripts", "build-real-db.sh"), db],
                              env=env, capture_output=True, timeout=TIMEOUT)
        self.assertEqual(done.returncode, 0, done.stderr.decode(errors="replace"))

        with open(ISO, encoding="utf-8") as f:
            names = {e["alpha_2"]: e["name"] for e in json.load(f)["3166-1"]}
        rng = random.Random(SEED)
        expected = []  # (address text, short code, long name or None when not ISO)

        def draw(ranges, family, make):
            for _ in range(SAMPLES):
                while True:
                    start, end, code = rng.choice(ranges)
                    address = make(rng.randint(start, end))
                    if family == 4 or not any(address in n for n in IPV4_CARRYING):
                        break
                expected.append((str(address), code, names.get(code)))
            gaps = [(a[1] + 1, b[0] - 1) for a, b in zip(ranges, ranges[1:]) if b[0] > a[1] + 1]
            for start, end in rng.sample(gaps, GAP_SAMPLES):
                address = make(rng.randint(start, end))
                if family == 6 and any(address in n for n in IPV4_CARRYING):
                    continue
                expected.append((str(address), "-", "-"))

        draw(source_ranges(GEOIP, int), 4, ipaddress.IPv4Address)
        draw(source_ranges(GEOIP6, ipv6_number), 6, ipaddress.IPv6Address)
        stdin = "".join(a + "\n" for a, _, _ in expected).encode()

        outputs = {}
        for mode in ("memory", "file"):
            done = run([LOOKUP, "--json", "--mode", mode, db], stdin=stdin)
            self.assertEqual(done.returncode, 0)
            outputs[mode] = done.stdout
        self.assertEqual(outputs["memory"], outputs["file"])

        answers = [json.loads(line) for line in outputs["memory"].splitlines()]
        self.assertEqual(len(answers), len(expected))
        wrong = []
        for answer, (address, code, name) in zip(answers, expected):
            got = (answer["ORVANE_IP"], answer["ORVANE_COUNTRY_SHORT"])
            long_ok = (answer["ORVANE_COUNTRY_LONG"] == name if name is not None
                       else answer["ORVANE_COUNTRY_LONG"] not in ("", "-"))
            if got != (address, code) or not long_ok:
                wrong.append((address, code, name, answer["ORVANE_COUNTRY_SHORT"],
                              answer["ORVANE_COUNTRY_LONG"]))
        self.assertEqual(wrong[:10], [], "%d of %d addresses wrong" % (len(wrong), len(expected)))
        self.assertGreater(len(expected), 2 * SAMPLES)


if __name__ == "__main__":
    unittest.main()

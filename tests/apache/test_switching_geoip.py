"""The module guide's worked example of switching from mod_geoip, side by side: its mod_geoip
host in an Apache of its own with Debian's mod_geoip and geoip-database, its mod_orvane host
(as written in docs/module.md, behind mod_remoteip) with the BIN file orvane-build makes of
the same two files. Both get the same X-Forwarded-For addresses, IPv4 and IPv6, in the data
and in its gaps; every variable mod_geoip sets is compared with the variable of that name
from mod_orvane, and each difference must be one the guide explains."""

import collections
import ipaddress
import json
import os
import random
import re
import subprocess
import sys
import unittest

import orvane_httpd as h
from server_case import ServerTestCase

GUIDE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "module.md")
GEOIP_MODULE = "/usr/lib/apache2/modules/mod_geoip.so"
COUNTRY_V4 = "/usr/share/GeoIP/GeoIP.dat"
COUNTRY_V6 = "/usr/share/GeoIP/GeoIPv6.dat"

# The country codes whose continent libGeoIP's table and CLDR's give differently (the
# guide's list): code -> (mod_geoip's, mod_orvane's).
CONTINENTS = {"TR": ("EU", "AS"), "IO": ("AS", "AF"), "CC": ("AS", "OC"), "CX": ("AS", "OC"),
              "HM": ("AN", "OC"), "BV": ("AN", "SA"), "GS": ("AN", "SA"), "TF": ("AN", "AF"),
              "AP": ("AS", "-"), "EU": ("EU", "-")}


def example_hosts():
    """The two apache blocks of the section: the host under mod_geoip, then under mod_orvane."""
    with open(GUIDE, encoding="utf-8") as f:
        text = f.read()
    section = text.split("\n## Switching from mod_geoip\n", 1)[1].split("\n## ", 1)[0]
    blocks = re.findall(r"```apache\n(.*?)```", section, re.DOTALL)
    assert len(blocks) == 2 and "GeoIPEnable" in blocks[0] and "OrvaneVariables" in blocks[1], \
        "the example has moved"
    return blocks


def for_the_test(host, root):
    host = host.replace("<VirtualHost *:80>", "<VirtualHost 127.0.0.1:{port}>")
    # The requests come from loopback, which stands for the guide's proxy.
    host = host.replace("RemoteIPTrustedProxy 10.0.0.5", "RemoteIPInternalProxy 127.0.0.1")
    return host.replace("${APACHE_LOG_DIR}", "{root}/logs")


def addresses(db):
    """IPv4 addresses over the whole space but loopback (the proxy's), the blocks of no
    country, IPv6 addresses in the prefixes the registries hand out (600 that db answers with
    a country, 200 in its gaps) and of no country, and IPv4 addresses in IPv6 form."""
    rng = random.Random(2027)
    v4 = []
    while len(v4) < 1400:
        a = ipaddress.IPv4Address(rng.getrandbits(32))
        if not a.is_loopback:
            v4.append(str(a))
    v4 += [str(ipaddress.IPv4Address(int(ipaddress.IPv4Address(base)) + rng.getrandbits(16)))
           for base in ("10.0.0.0", "192.168.0.0", "172.16.0.0", "100.64.0.0", "240.0.0.0")
           for _ in range(20)]
    candidates = []
    for _ in range(12000):
        top = rng.choice([0x2001, 0x2400, 0x2403, 0x2600, 0x2604, 0x2800, 0x2a00, 0x2a02,
                          0x2c0f])
        candidates.append(str(ipaddress.IPv6Address(top << 112 | rng.getrandbits(20) << 92 |
                                                    rng.getrandbits(92))))
    done = subprocess.run([os.environ["ORVANE_LOOKUP_TOOL"], "--json", "--mode", "memory", db],
                          input="\n".join(candidates), capture_output=True, text=True,
                          timeout=120)
    countries = [json.loads(line).get("ORVANE_COUNTRY_SHORT") for line in done.stdout.splitlines()]
    assert len(countries) == len(candidates), done.stderr
    found = [a for a, c in zip(candidates, countries) if c not in (None, "-")]
    gaps = [a for a, c in zip(candidates, countries) if c == "-"]
    v6 = found[:600] + gaps[:200]
    v6 += [str(ipaddress.IPv6Address(int(ipaddress.IPv6Address(base)) + rng.getrandbits(64)))
           for base in ("2001:db8::", "fe80::", "fd00::", "3fff::") for _ in range(25)]
    mapped = ["::ffff:" + rng.choice(v4[:1400]) for _ in range(20)]
    return v4, v6, mapped


def geoip_variables(env):
    return {k: v for k, v in env.items() if k.startswith("GEOIP_") or k == "GermanSpeaking"}


@unittest.skipUnless(all(os.path.exists(p) for p in (GEOIP_MODULE, COUNTRY_V4, COUNTRY_V6)),
                     "Debian's libapache2-mod-geoip and geoip-database are not installed")
class SwitchingFromGeoipTests(ServerTestCase):

    @classmethod
    def setUpClass(cls):
        geoip_host, orvane_host = example_hosts()
        root = cls.make_root()
        db = root.file("geoip.bin")
        built = subprocess.run([h.BUILD_TOOL, COUNTRY_V4, COUNTRY_V6, db], capture_output=True,
                               text=True, timeout=120)
        assert built.returncode == 0, built.stderr
        os.chmod(db, 0o644)
        host = for_the_test(orvane_host, root).replace("/var/lib/orvane/geoip.bin", db)
        cls.db = db
        cls.start_server(root, host)
        # mod_geoip in a server of its own, without mod_orvane.
        cls.peer_root = cls.make_root()
        body = ("LoadModule geoip_module %s\n" % GEOIP_MODULE +
                for_the_test(geoip_host, cls.peer_root))
        cls.peer = h.Httpd(cls.peer_root, body, load_module=False)
        cls.addClassCleanup(cls.peer.stop)
        cls.peer.start()

    def answers(self, server, address):
        env, _ = server.tables(host="www.example.com", headers=[("X-Forwarded-For", address)])
        return geoip_variables(env)

    def test_every_variable_of_mod_geoip_against_mod_orvane(self):
        v4, v6, mapped = addresses(self.db)
        every = v4 + v6 + mapped
        self.assertGreaterEqual(len(every), 2000)
        compared = 0
        kinds = collections.Counter()  # what the addresses got from mod_geoip
        differences = collections.Counter()  # (reason, variable)
        for address in every:
            theirs = self.answers(self.peer, address)
            ours = self.answers(self.server, address)
            family = ("IPv4 in IPv6 form" if address in mapped
                      else "IPv6" if ":" in address else "IPv4")
            code = theirs.get("GEOIP_COUNTRY_CODE", theirs.get("GEOIP_COUNTRY_CODE_V6"))
            kinds[(family, "country" if code else "no data")] += 1
            for name, value in theirs.items():
                compared += 1
                mine = ours.get(name)
                if mine == value:
                    continue
                with self.subTest(address=address, variable=name):
                    if address in mapped:
                        # Handed on as IPv4 by mod_remoteip, published under the plain names.
                        plain = name.replace("_V6", "")
                        if name == "GEOIP_ADDR":
                            self.assertEqual(mine, address[len("::ffff:"):])
                        elif plain != "GEOIP_CONTINENT_CODE" or code not in CONTINENTS:
                            self.assertEqual(ours.get(plain), value)
                        differences[("IPv4 in IPv6 form", name)] += 1
                    else:
                        self.assertIn(name, ("GEOIP_CONTINENT_CODE", "GEOIP_CONTINENT_CODE_V6"))
                        self.assertEqual((value, mine), CONTINENTS[code])
                        differences[("continent of " + code, name)] += 1
            # Where mod_geoip knows no country, neither does mod_orvane (the guide's SetEnvIf
            # line takes its "-" away).
            if not code:
                self.assertEqual(set(ours), {"GEOIP_ADDR"}, address)
        for family in ("IPv4", "IPv6"):
            for kind in ("country", "no data"):
                self.assertGreater(kinds[(family, kind)], 20, (family, kind))
        print("\n%d addresses (%s), %d variables of mod_geoip compared, %d differences: %s" % (
            len(every), ", ".join("%s %s %d" % (f, k, n) for (f, k), n in sorted(kinds.items())),
            compared, sum(differences.values()),
            "; ".join("%s %s %d" % (r, v, n) for (r, v), n in sorted(differences.items()))),
            file=sys.stderr)


if __name__ == "__main__":
    unittest.main()

"""The module guide's worked example of switching from mod_maxminddb, its mod_orvane host
taken from docs/module.md as written there (behind mod_remoteip, so that the test chooses the
address): the variables under mod_maxminddb's names in both tables, the rules that read them
and the log format."""

import os
import re
import time
import unittest

import orvane_httpd as h
from server_case import ServerTestCase

GUIDE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "module.md")

RANGES = [
    ("127.0.0.0", "127.0.0.191", dict(country_short="DE", country_long="Germany",
                                      region="Berlin", city="Berlin", latitude="52.52",
                                      longitude="13.405")),
    ("127.0.1.0", "127.0.1.255", dict(country_short="FR", country_long="France",
                                      city="Paris", latitude="48.8566")),
    ("2001:db8::", "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff",
     dict(country_short="AT", country_long="Austria", city="Vienna", latitude="48.2082")),
]


def example_host():
    """The second apache block of the section: the host as it runs under mod_orvane."""
    with open(GUIDE, encoding="utf-8") as f:
        text = f.read()
    section = text.split("\n## Switching from mod_maxminddb\n", 1)[1].split("\n## ", 1)[0]
    blocks = re.findall(r"```apache\n(.*?)```", section, re.DOTALL)
    assert len(blocks) == 2 and "OrvaneVariables" in blocks[1], "the example has moved"
    return blocks[1]


class SwitchingTests(ServerTestCase):

    @classmethod
    def setUpClass(cls):
        root = cls.make_root()
        db = h.write_database(root.file("city.bin"), 11, RANGES)
        host = example_host()
        host = host.replace("<VirtualHost *:80>", "<VirtualHost 127.0.0.1:{port}>")
        host = host.replace("/var/lib/orvane/city.bin", db)
        host = host.replace("${APACHE_LOG_DIR}", "{root}/logs")
        remoteip = ("    RemoteIPHeader X-Forwarded-For\n"
                    "    RemoteIPInternalProxy 127.0.0.1\n</VirtualHost>")
        cls.log = root.file("logs/geo.log")
        cls.start_server(root, host.replace("</VirtualHost>", remoteip))

    def get(self, path, address):
        return self.server.request(path, host="www.example.com",
                                   headers=[("X-Forwarded-For", address)])

    def test_the_example_keeps_rules_and_log_format(self):
        cases = [  # address, country, city, latitude, network, redirected
            ("127.0.0.1", "DE", "Berlin", "52.520000", "127.0.0.0-127.0.0.191", True),
            ("127.0.0.191", "DE", "Berlin", "52.520000", "127.0.0.0-127.0.0.191", True),
            ("127.0.1.0", "FR", "Paris", "48.856602", "127.0.1.0/24", False),
            ("::ffff:127.0.1.255", "FR", "Paris", "48.856602", "127.0.1.0/24", False),
            ("2001:db8::1", "AT", "Vienna", "48.208199", "2001:db8::/32", True),
            # Between the ranges: a row of "-", which no rule takes for a country.
            ("127.0.0.200", "-", "-", "0.000000", "127.0.0.192/26", False),
        ]
        for n, (address, country, city, latitude, network, redirected) in enumerate(cases, 1):
            with self.subTest(address=address):
                env, notes = self.server.tables(host="www.example.com",
                                                headers=[("X-Forwarded-For", address)])
                want = dict(MM_COUNTRY_CODE=country, MM_CITY_NAME=city, MM_LATITUDE=latitude,
                            MM_NETWORK=network)
                for table in (env, notes):
                    self.assertEqual({k: v for k, v in table.items()
                                      if k.startswith(("MM_", "ORVANE_"))}, want)
                r = self.get("/", address)
                if redirected:
                    self.assertEqual(r.status, 302)
                    self.assertTrue(r.headers["Location"].endswith("/de/"), r.headers)
                else:
                    self.assertNotEqual(r.status, 302)
                # The log line of that request: country, city (environment), network (notes).
                deadline = time.monotonic() + 10
                while time.monotonic() < deadline:
                    with open(self.log) as f:
                        lines = [line for line in f if '"GET / ' in line]
                    if len(lines) >= n:
                        break
                    time.sleep(0.05)
                self.assertTrue(lines[-1].rstrip("\n").endswith(
                    ' %s "%s" %s' % (country, city, network)), lines[-1])


if __name__ == "__main__":
    unittest.main()

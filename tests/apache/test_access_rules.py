"""Require orvane-country and Require orvane-asn in a running Apache (the MPM named by
ORVANE_MPM): which clients each rule lets in, alone and combined with Apache's own rules, in
the server configuration and in .htaccess files."""

import re
import socket
import unittest

import orvane_httpd as h
import server_case

RANGES = [  # from, to, values; requests come from 127.0.0.1 and ::1
    ("1.2.3.0", "1.2.3.255", dict(country_short="AU", asn="64501")),
    ("9.9.9.0", "9.9.9.255", dict(country_short="DE", asn="64502")),
    # A row that knows neither the country nor the network.
    ("10.0.0.0", "10.255.255.255", dict(country_short="-", asn="-")),
    ("127.0.0.0", "127.255.255.255", dict(country_short="US", asn="64503")),
    ("::1", "::1", dict(country_short="JP", asn="64504")),
    ("2001:db8::", "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", dict(country_short="JP", asn="4200000001")),
]
IPV4_ONLY = [r for r in RANGES if ":" not in r[0]]

FORBIDDEN_BODY = b"You don't have permission to access this resource."
COUNTRY_PAGE = "Visitors from your country are not admitted."

# Location, rule. Each location holds an ok.txt that a granted request reads.
RULES = {
    "au-jp": "Require orvane-country au JP",
    "asn": "Require orvane-asn 64501 4200000001",
    "not-de": ("<RequireAll>\n Require all granted\n Require not orvane-country DE\n"
               "</RequireAll>"),
    "not-asn": ("<RequireAll>\n Require all granted\n Require not orvane-asn 64502\n"
                "</RequireAll>"),
    # The country comes from the proxy header, Require ip checks the connection.
    "au-and-local": ("<RequireAll>\n Require orvane-country AU\n Require ip 127.0.0.1\n"
                     "</RequireAll>"),
    "au-and-elsewhere": ("<RequireAll>\n Require orvane-country AU\n Require ip 192.0.2.1\n"
                         "</RequireAll>"),
    "de-or-64501": ("<RequireAny>\n Require orvane-country DE\n Require orvane-asn 64501\n"
                    "</RequireAny>"),
    "none-of-de-au": ("<RequireAll>\n Require all granted\n <RequireNone>\n"
                      "  Require orvane-country DE\n  Require orvane-country AU\n"
                      " </RequireNone>\n</RequireAll>"),
    "custom-403": 'Require orvane-country AU\nErrorDocument 403 "%s"' % COUNTRY_PAGE,
}


def free_ipv6_port():
    """A free port on ::1, or None where the machine has no IPv6 loopback."""
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
            return s.getsockname()[1]
    except OSError:
        return None


def locations():
    return "".join('  <Location "/%s/">\n%s\n  </Location>\n'
                   % (name, re.sub(r"(?m)^", "    ", rule)) for name, rule in RULES.items())


class AccessRuleTests(server_case.ServerTestCase):
    # The host "plain" is left without the module on purpose.
    expected_server_log = [r"\[Orvane:warn\].* OrvaneEnable On in the main server is not "
                           r"inherited by virtual hosts, and 1 virtual host leaves the module "
                           r"off \(the first: the virtual host plain\.test "]

    @classmethod
    def setUpClass(cls):
        root = cls.make_root()
        db = h.write_database(root.file("rules.bin"), 26, RANGES)
        db4 = h.write_database(root.file("rules4.bin"), 26, IPV4_ONLY)
        for name in list(RULES) + ["ht", "main-rule"]:
            root.write("htdocs/%s/ok.txt" % name, "ok\n")
        root.write("htdocs/ht/.htaccess", "Require orvane-country de\n")
        cls.ipv6_port = free_ipv6_port()
        enabled = "  OrvaneEnable On\n  OrvaneDBFile %s\n" % db
        ipv6_host = ""
        if cls.ipv6_port is not None:
            ipv6_host = ("Listen [::1]:%d\n<VirtualHost [::1]:%d>\n  ServerName v6.test\n"
                         "%s%s</VirtualHost>\n"
                         % (cls.ipv6_port, cls.ipv6_port, enabled, locations()))
        body = (
            enabled
            # A section of the main server: it also applies to the virtual hosts below, and
            # the one without a database cannot answer it.
            + '<Directory "{root}/htdocs/main-rule">\n  Require orvane-country US\n'
            "</Directory>\n"
            + server_case.vhost("rules", enabled + "  OrvaneDetectProxy On\n" + locations()
                                  + '  <Directory "{root}/htdocs/ht">\n'
                                  "    AllowOverride AuthConfig\n  </Directory>\n")
            # Proxy headers are not read here: the connection's address decides.
            + server_case.vhost("direct", enabled + locations())
            + server_case.vhost("ipv4-only", "  OrvaneEnable On\n  OrvaneDBFile %s\n"
                                  "  OrvaneDetectProxy On\n" % db4 + locations())
            # No database: a .htaccess rule is refused when it is read.
            + server_case.vhost("plain", '  <Directory "{root}/htdocs/ht">\n'
                                  "    AllowOverride AuthConfig\n  </Directory>\n")
            + ipv6_host
        )
        cls.start_server(root, body)

    def status(self, path, host, address=None, headers=(), ipv6=False):
        if address is not None:
            headers = list(headers) + [("X-Forwarded-For", address)]
        if ipv6:
            return h.http_request("::1", self.ipv6_port, path, host=host, headers=headers)
        return self.server.request(path, host=host, headers=headers)

    def check(self, cases, host="rules.test", ipv6=False):
        denied = 0
        for location, address, want in cases:
            with self.subTest(host=host, location=location, address=address):
                r = self.status("/%s/ok.txt" % location, host, address, ipv6=ipv6)
                self.assertEqual(r.status, want, r.body[:200])
                if want == 200:
                    self.assertEqual(r.body, b"ok\n")
                denied += want == 403
        if denied:
            self.expected_log.append(r"AH01630: client denied by server configuration")

    def test_each_rule_grants_and_denies(self):
        self.check([
            ("au-jp", "1.2.3.4", 200), ("au-jp", "2001:db8::7", 200),
            ("au-jp", "9.9.9.9", 403), ("au-jp", "127.0.0.1", 403),
            ("asn", "1.2.3.4", 200), ("asn", "2001:db8::1", 200), ("asn", "9.9.9.9", 403),
            ("not-de", "9.9.9.9", 403), ("not-de", "1.2.3.4", 200), ("not-de", "::1", 200),
            ("not-asn", "9.9.9.9", 403), ("not-asn", "127.0.0.1", 200),
            ("au-and-local", "1.2.3.4", 200), ("au-and-local", "9.9.9.9", 403),
            ("au-and-elsewhere", "1.2.3.4", 403),
            ("de-or-64501", "9.9.9.9", 200), ("de-or-64501", "1.2.3.4", 200),
            ("de-or-64501", "127.0.0.1", 403),
            ("none-of-de-au", "9.9.9.9", 403), ("none-of-de-au", "1.2.3.4", 403),
            ("none-of-de-au", "127.0.0.1", 200),
        ])

    def test_addresses_without_an_answer_match_no_code(self):
        # In no range, no address at all, a list, rows that know nothing (the writer fills
        # the gaps between ranges with such rows), and IPv6 in a file without IPv6 rows:
        # Require denies, Require not lets the client in.
        unknown = ["ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "not-an-address",
                   "1.2.3.4, 9.9.9.9", "", "10.1.1.1", "5.5.5.5"]
        cases = []
        for address in unknown:
            cases += [("au-jp", address, 403), ("asn", address, 403),
                      ("not-de", address, 200), ("not-asn", address, 200)]
        self.check(cases)
        self.check([("au-jp", "2001:db8::7", 403), ("not-de", "2001:db8::7", 200),
                    ("au-jp", "1.2.3.4", 200)], host="ipv4-only.test")

    def test_the_address_is_chosen_as_for_the_variables(self):
        cases = [  # host, headers, status at au-jp
            ("rules.test", [("Client-IP", "1.2.3.4"), ("X-Forwarded-For", "9.9.9.9")], 200),
            ("rules.test", [("Client-IP", "9.9.9.9"), ("X-Forwarded-For", "1.2.3.4")], 403),
            ("rules.test", [("x-forwarded-for", "1.2.3.4")], 200),
            ("rules.test", [("Via", "1.1 proxy.example")], 403),
            # Without OrvaneDetectProxy the header is ignored: 127.0.0.1 is US.
            ("direct.test", [("X-Forwarded-For", "1.2.3.4")], 403),
        ]
        for host, headers, want in cases:
            with self.subTest(host=host, headers=headers):
                self.assertEqual(self.status("/au-jp/ok.txt", host, headers=headers).status,
                                 want)
        self.assertEqual(self.status("/not-de/ok.txt", "direct.test",
                                     headers=[("X-Forwarded-For", "9.9.9.9")]).status, 200)
        self.expected_log.append(r"AH01630:")

    def test_ipv6_clients(self):
        if self.ipv6_port is None:
            self.skipTest("no IPv6 loopback on this machine")
        # Connections to [::1]: the client's address is ::1, a JP row with AS 64504.
        self.check([("au-jp", None, 200), ("not-de", None, 200), ("asn", None, 403),
                    ("none-of-de-au", None, 200), ("au-and-local", None, 403)],
                   host="v6.test", ipv6=True)

    def test_denials_answer_403_and_are_logged(self):
        offset = len(h.Httpd._read(self.server.error_log))
        r = self.status("/au-jp/ok.txt", "rules.test", "9.9.9.9")
        self.assertEqual(r.status, 403)
        self.assertIn(FORBIDDEN_BODY, r.body)
        self.assertNotIn(b"ok\n", r.body)
        r = self.status("/custom-403/ok.txt", "rules.test", "9.9.9.9")
        self.assertEqual((r.status, r.body.decode()), (403, COUNTRY_PAGE))
        log = h.Httpd._read(self.server.error_log)[offset:]
        line = (r"\[authz_core:error\] \[pid \d+(:tid \d+)?\] \[client 127\.0\.0\.1:\d+\] "
                r"AH01630: client denied by server configuration: %s/htdocs/au-jp/ok\.txt$"
                % re.escape(self.root.path))
        self.assertRegex(log, re.compile(line, re.MULTILINE))
        self.expected_log.append(r"AH01630:")

    def test_htaccess_rules(self):
        self.check([("ht", "9.9.9.9", 200), ("ht", "1.2.3.4", 403)])
        # A server without a database cannot answer: the .htaccess file is refused.
        r = self.status("/ht/ok.txt", "plain.test", "9.9.9.9")
        self.assertEqual(r.status, 500)
        self.expected_log.append(
            r"\.htaccess: Require orvane-country \(.*/htdocs/ht/\.htaccess line 1\) applies "
            r"to the virtual host plain\.test.*which has no Orvane database open")

    def test_main_server_rule_on_a_host_without_database_fails_closed(self):
        # The start-up check ties a rule to the server whose section holds it, here the main
        # server, which has a database; a virtual host without one that reaches the
        # directory cannot answer it: the request fails rather than let anyone in.
        self.check([("main-rule", None, 200)], host="rules.test")
        r = self.status("/main-rule/ok.txt", "plain.test")
        self.assertEqual(r.status, 500)
        self.expected_log.append(r"Require orvane-country applies to the virtual host "
                                 r"plain\.test.*, which has no Orvane database open")


if __name__ == "__main__":
    unittest.main()

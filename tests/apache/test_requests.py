"""mod_orvane in a running Apache (the MPM named by ORVANE_MPM): what requests carry in their
environment and notes, read back through a mod_lua handler (dump.lua) and a CGI script."""

import concurrent.futures
import json
import time
import unittest

import orvane_httpd as h
from server_case import ServerTestCase, enabled, error_result, expected, orvane, vhost, xff

FLT_MAX = 3.4028234663852886e38

SYDNEY = dict(
    country_short="AU", country_long="Australia", region="New South Wales", city="Sydney",
    isp="Harbour Net", latitude=-33.8688, longitude=151.2093, domain="harbour.example",
    zipcode="2000", timezone="+10:00", netspeed="COMP", iddcode="61", areacode="02",
    weatherstationcode="ASXX0112", weatherstationname="Sydney", mcc="505", mnc="01",
    mobilebrand="Harbour Mobile", elevation="58", usagetype="ISP/MOB", addresstype="U",
    category="IAB19-18", district="City of Sydney", asn="64501", **{"as": "Harbour Net Pty"})
BERLIN = dict(
    country_short="DE", country_long="Germany", region="Berlin", city="Berlin",
    isp="Spree Telekom", latitude=52.52, longitude=13.405, domain="spree.example",
    zipcode="10115", timezone="+01:00", netspeed="DSL", iddcode="49", areacode="030",
    weatherstationcode="GMXX0007", weatherstationname="Berlin", mcc="262", mnc="07",
    mobilebrand="Spree Mobil", elevation="34.5", usagetype="COM", addresstype="A",
    category="IAB3", district="Mitte", asn="64502", **{"as": "Spree Telekom GmbH"})
NEW_YORK = dict(
    country_short="US", country_long="United States of America", region="New York",
    city="New York", isp="Hudson Cable", latitude=40.7128, longitude=-74.006,
    domain="hudson.example", zipcode="10001", timezone="-05:00", netspeed="T1",
    iddcode="1", areacode="212", weatherstationcode="USNY0996",
    weatherstationname="New York", mcc="310", mnc="410", mobilebrand="Hudson Wireless",
    elevation="-2", usagetype="DCH", addresstype="U", category="IAB19",
    district="Manhattan", asn="64503", **{"as": "Hudson Cable Inc"})
TOKYO = dict(
    country_short="JP", country_long="Japan", region="Tokyo", city="Tokyo",
    isp="Sumida Net", latitude=35.6895, longitude=139.6917, domain="sumida.example",
    zipcode="100-0001", timezone="+09:00", netspeed="COMP", iddcode="81", areacode="03",
    weatherstationcode="JAXX0085", weatherstationname="Tokyo", mcc="440", mnc="10",
    mobilebrand="Sumida Mobile", elevation="40", usagetype="MOB", addresstype="U",
    category="IAB19-15", district="Chiyoda", asn="64504", **{"as": "Sumida Net KK"})

# Requests come from 127.0.0.1, so the loopback block answers when no proxy header applies.
IPV4_RANGES = [
    ("1.2.3.0", "1.2.3.255", SYDNEY),
    ("9.9.9.0", "9.9.9.255", BERLIN),
    ("127.0.0.0", "127.255.255.255", NEW_YORK),
]
IPV6_RANGES = [("2001:db8::", "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", TOKYO)]
EXTREMES = dict(country_short="XX", country_long="Extremes", region="Far", city="Away",
                latitude=FLT_MAX, longitude=-FLT_MAX)


class AnnotationTests(ServerTestCase):
    # The host "late" enables the module after its OrvaneDBFile lines, the main server's
    # settings reach no host, and "sections" writes directives in sections, all on purpose.
    expected_server_log = [r"\[Orvane:warn\].* OrvaneEnable On for the virtual host late\.test "
                           r".* but no database is open there",
                           r"\[Orvane:warn\].* OrvaneEnable On in the main server is not "
                           r"inherited by virtual hosts, and \d+ virtual hosts? leaves? the "
                           r"module off \(the first: the virtual host untouched\.test ",
                           r"\[Orvane:warn\].* OrvaneEnable in <Location \"/elsewhere\"> \(.* "
                           r"line \d+\) sets its virtual host as a whole",
                           r"\[Orvane:warn\].* OrvaneDetectProxy in <Directory \".*/elsewhere\"> "
                           r"\(.* line \d+\) sets its virtual host as a whole"]

    @classmethod
    def setUpClass(cls):
        root = cls.make_root()
        f = root.file
        full = h.write_database(f("full.bin"), 26, IPV4_RANGES + IPV6_RANGES)
        full4 = h.write_database(f("full4.bin"), 26, IPV4_RANGES)
        type1 = h.write_database(f("type1.bin"), 1, IPV4_RANGES)
        type5 = h.write_database(f("type5.bin"), 5, IPV4_RANGES)
        extremes = h.write_database(f("extremes.bin"), 5, [("0.0.0.0", "255.255.255.255",
                                                             EXTREMES)])
        file_a = h.write_database(f("a.bin"), 1, [("0.0.0.0", "255.255.255.255",
                                                    dict(country_short="AA",
                                                         country_long="File A"))])
        file_b = h.write_database(f("b.bin"), 1, [("0.0.0.0", "255.255.255.255",
                                                    dict(country_short="BB",
                                                         country_long="File B"))])
        proxy = "  OrvaneDetectProxy On\n"
        for d in ("enable", "dbfile", "mode", "proxy"):
            root.write("htdocs/ht/%s/dump.lua" % d, h.LUA_DUMP)
        root.write("htdocs/again/index.txt", "")
        root.write("htdocs/ht/enable/.htaccess", "OrvaneEnable Off\n")
        root.write("htdocs/ht/dbfile/.htaccess", "OrvaneDBFile %s\n" % type1)
        root.write("htdocs/ht/mode/.htaccess", "OrvaneSetMode ENV\n")
        root.write("htdocs/ht/proxy/.htaccess", "OrvaneDetectProxy On\n")

        body = (
            # The main server, alone on the second port.
            enabled(full, proxy)
            # The first virtual host is also the default one; it names no directive.
            + vhost("untouched", "")
            + vhost("type1", enabled(type1, proxy))
            + vhost("type5", enabled(type5, proxy))
            + vhost("type26", enabled(full, proxy))
            + vhost("extremes", enabled(extremes, proxy))
            + vhost("ipv4only", enabled(full4, proxy))
            + vhost("noproxy", enabled(full, "  OrvaneDetectProxy Off\n"))
            + vhost("mode-all", enabled(full, "  OrvaneSetMode ALL\n"))
            + vhost("mode-env", enabled(full, "  OrvaneSetMode ENV\n"))
            + vhost("mode-notes", enabled(full, "  OrvaneSetMode NOTES\n"))
            + vhost("late", "  OrvaneDBFile %s\n  OrvaneDBFile %s/missing.bin\n"
                            "  OrvaneEnable On\n" % (full, root.path))
            + vhost("off-after", enabled(full, "  OrvaneEnable Off\n"))
            + vhost("twice", enabled(type1, "  OrvaneDBFile %s\n" % full))
            + vhost("sections", '  <Location "/elsewhere">\n    OrvaneEnable On\n'
                                "  </Location>\n  OrvaneDBFile %s\n"
                                '  <Directory "{root}/elsewhere">\n'
                                "    OrvaneDetectProxy On\n  </Directory>\n" % full)
            + vhost("file-a", enabled(file_a))
            + vhost("file-b", enabled(file_b))
            + vhost("gate", enabled(full, proxy)
                    + "  SetEnvIf ORVANE_COUNTRY_SHORT ^(AU|JP)$ ALLOWED_COUNTRY=yes\n"
                    '  <Location "/">\n    Require env ALLOWED_COUNTRY\n  </Location>\n')
            + vhost("block", enabled(full, proxy)
                    + "  SetEnvIf ORVANE_COUNTRY_SHORT ^DE$ BLOCKED_COUNTRY\n"
                    '  <Location "/">\n    <RequireAll>\n      Require all granted\n'
                    "      Require not env BLOCKED_COUNTRY\n    </RequireAll>\n"
                    "  </Location>\n")
            + vhost("rewrite", enabled(full, proxy)
                    + "  RewriteEngine On\n"
                    "  RewriteCond %{ENV:ORVANE_COUNTRY_SHORT} ^AU$\n"
                    "  RewriteRule ^/where$ /au/ [R=302,L]\n"
                    "  RewriteRule ^/where$ /elsewhere/ [R=302,L]\n")
            + vhost("logged", enabled(full, proxy)
                    + '  CustomLog "{root}/logs/country.log" '
                    '"%{ORVANE_COUNTRY_SHORT}e %{ORVANE_CITY}n %{ORVANE_IP}e"\n')
            + vhost("remoteip", enabled(full)
                    + "  RemoteIPHeader X-Forwarded-For\n"
                    "  RemoteIPTrustedProxy 127.0.0.1\n")
            + vhost("remoteip-untrusted", enabled(full)
                    + "  RemoteIPHeader X-Forwarded-For\n"
                    "  RemoteIPTrustedProxy 10.0.0.1\n")
            # Internal redirects: an error document, and a rewrite in a directory section.
            + vhost("redirect", enabled(full, proxy)
                    + "  ErrorDocument 404 /dump.lua\n"
                    '  <Directory "{root}/htdocs/again">\n    RewriteEngine On\n'
                    "    RewriteRule ^ /dump.lua [L]\n  </Directory>\n")
            + vhost("htaccess", enabled(full)
                    + '  <Directory "{root}/htdocs/ht">\n'
                    "    AllowOverride FileInfo\n  </Directory>\n")
        )
        cls.start_server(root, body, listen_second=True)

    def test_values_of_each_database_type(self):
        # Fields a type lacks carry the unavailable text, or 0.000000 for numbers.
        cases = [
            ("type1", xff("1.2.3.4"), expected(SYDNEY, 1, "1.2.3.4")),
            ("type5", xff("1.2.3.4"), expected(SYDNEY, 5, "1.2.3.4")),
            ("type26", xff("1.2.3.4"), expected(SYDNEY, 26, "1.2.3.4")),
            ("type26", xff("9.9.9.200"), expected(BERLIN, 26, "9.9.9.200")),
            ("type26", [], expected(NEW_YORK, 26, "127.0.0.1")),
            ("type26", xff("2001:db8::1"), expected(TOKYO, 26, "2001:db8::1")),
            # The widest "%f" texts a float has, published whole.
            ("extremes", xff("5.6.7.8"), expected(EXTREMES, 5, "5.6.7.8")),
        ]
        self.assertEqual(expected(EXTREMES, 5, "")["ORVANE_LATITUDE"],
                         "340282346638528859811704183484516925440.000000")
        for host, headers, want in cases:
            with self.subTest(host=host, headers=headers):
                env, notes = self.tables(host, headers)
                self.assertEqual(env, want)
                self.assertEqual(notes, want)

    def test_scope_modes(self):
        want = expected(NEW_YORK, 26, "127.0.0.1")
        cases = [  # host, in the environment, in the notes
            ("type26", True, True),  # no OrvaneSetMode: both
            ("mode-all", True, True),
            ("mode-env", True, False),
            ("mode-notes", False, True),
        ]
        for host, in_env, in_notes in cases:
            with self.subTest(host=host):
                env, notes = self.tables(host)
                self.assertEqual(env, want if in_env else {})
                self.assertEqual(notes, want if in_notes else {})

    def test_proxy_headers(self):
        names = ["Client-IP", "X-Forwarded-For", "X-Forwarded-IP", "Forwarded-For",
                 "X-Forwarded", "Via"]
        # With the headers from the k-th on present, the k-th wins.
        for k in range(len(names)):
            headers = [(name, "1.2.3.%d" % (j + 1)) for j, name in enumerate(names)][k:]
            with self.subTest(first_present=names[k]):
                env, _ = self.tables("type26", headers)
                self.assertEqual(env, expected(SYDNEY, 26, "1.2.3.%d" % (k + 1)))

        invalid = h.INVALID
        cases = [  # host, headers, expected variables
            ("type26", [("x-forwarded-for", "9.9.9.9")], expected(BERLIN, 26, "9.9.9.9")),
            ("type26", [("X-Forwarded-For", "9.9.9.9"), ("Client-IP", "1.2.3.4")],
             expected(SYDNEY, 26, "1.2.3.4")),
            # The whole value is the address text: lists, proxy names and empty values
            # are looked up as they stand, and an empty header counts as present.
            ("type26", xff("1.2.3.4, 9.9.9.9"), error_result("1.2.3.4, 9.9.9.9", invalid)),
            ("type26", [("X-Forwarded-For", "1.2.3.4"), ("X-Forwarded-For", "9.9.9.9")],
             error_result("1.2.3.4, 9.9.9.9", invalid)),
            ("type26", [("Via", "1.1 proxy.example")], error_result("1.1 proxy.example",
                                                                     invalid)),
            ("type26", [("Client-IP", ""), ("X-Forwarded-For", "9.9.9.9")],
             error_result("", invalid)),
            ("type26", [("X-Real-IP", "9.9.9.9")], expected(NEW_YORK, 26, "127.0.0.1")),
            ("noproxy", xff("9.9.9.9"), expected(NEW_YORK, 26, "127.0.0.1")),
        ]
        for host, headers, want in cases:
            with self.subTest(host=host, headers=headers):
                env, _ = self.tables(host, headers)
                self.assertEqual(env, want)

    def test_address_forms_and_error_results(self):
        missing = h.IPV6_MISSING
        cases = [  # host, address text, expected variables
            ("ipv4only", "2001:db8::1", error_result("2001:db8::1", missing)),
            ("ipv4only", "::1", error_result("::1", missing)),
            # IPv6 forms that carry an IPv4 address are answered from the IPv4 rows.
            ("ipv4only", "::ffff:1.2.3.4", expected(SYDNEY, 26, "::ffff:1.2.3.4")),
            ("ipv4only", "2002:102:304::1", expected(SYDNEY, 26, "2002:102:304::1")),
            ("ipv4only", "2001::fefd:fcfb", expected(SYDNEY, 26, "2001::fefd:fcfb")),
            ("type26", "1.2.3", error_result("1.2.3", h.INVALID)),
            ("type26", "1.2.3.4:80", error_result("1.2.3.4:80", h.INVALID)),
            ("type26", "localhost", error_result("localhost", h.INVALID)),
            # A zone is looked past in the connection's address only (test_link_local).
            ("type26", "fe80::1%lo", error_result("fe80::1%lo", h.INVALID)),
        ]
        for host, address, want in cases:
            with self.subTest(host=host, address=address):
                env, notes = self.tables(host, xff(address))
                self.assertEqual(env, want)
                self.assertEqual(notes, want)

    def test_address_in_no_range_publishes_nothing(self):
        env, notes = self.tables("type26", xff("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"))
        self.assertEqual((env, notes), ({}, {}))

    def test_hosts_left_untouched(self):
        # The main server has the module on; a virtual host without its own OrvaneEnable On
        # before OrvaneDBFile is untouched (and a missing file is not even looked at then).
        for host in ("untouched", "late", "off-after"):
            with self.subTest(host=host):
                self.assertEqual(self.tables(host, xff("1.2.3.4")), ({}, {}))
        env, _ = self.tables("main", xff("1.2.3.4"), port=self.root.port2)
        self.assertEqual(env, expected(SYDNEY, 26, "1.2.3.4"))

    def test_each_host_answers_from_its_own_file(self):
        cases = [("file-a", "AA"), ("file-b", "BB"), ("file-a", "AA"),
                 ("twice", "US"),  # the later OrvaneDBFile is the one kept
                 ]
        for host, country in cases:
            with self.subTest(host=host):
                env, _ = self.tables(host)
                self.assertEqual(env["ORVANE_COUNTRY_SHORT"], country)
        env, _ = self.tables("twice")
        self.assertEqual(env, expected(NEW_YORK, 26, "127.0.0.1"))

    def test_directives_in_sections_set_the_enclosing_server(self):
        # OrvaneEnable in a <Location> and OrvaneDetectProxy in a <Directory> that no
        # request reaches still turn the module and proxy detection on for the whole host.
        env, _ = self.tables("sections", xff("9.9.9.9"))
        self.assertEqual(env, expected(BERLIN, 26, "9.9.9.9"))

    def test_setenvif_and_require_env_see_the_country(self):
        # SetEnvIf in the server configuration runs in the same phase as the lookup.
        allowed = self.server.request("/dump.lua", host="gate.test", headers=xff("1.2.3.4"))
        self.assertEqual(allowed.status, 200)
        self.assertEqual(allowed.tables()[0].get("ALLOWED_COUNTRY"), "yes")
        cases = [  # host, address, status: "gate" admits AU and JP, "block" refuses DE
            ("gate", "2001:db8::5", 200), ("gate", "9.9.9.9", 403), ("gate", "127.0.0.1", 403),
            ("block", "9.9.9.9", 403), ("block", "1.2.3.4", 200), ("block", "127.0.0.1", 200),
        ]
        for host, address, status in cases:
            with self.subTest(host=host, address=address):
                r = self.server.request("/dump.lua", host=host + ".test", headers=xff(address))
                self.assertEqual(r.status, status)
        self.expected_log = [r"AH01630:.*client denied"]

    def test_rewrite_cond_sees_the_country(self):
        for address, target in (("1.2.3.4", "/au/"), ("9.9.9.9", "/elsewhere/")):
            with self.subTest(address=address):
                r = self.server.request("/where", host="rewrite.test", headers=xff(address))
                self.assertEqual(r.status, 302)
                self.assertTrue(r.headers["Location"].endswith(target), r.headers)

    def test_log_format_shows_environment_and_notes(self):
        self.server.request("/dump.lua", host="logged.test", headers=xff("9.9.9.9"))
        log = self.root.file("logs/country.log")
        line = ""
        deadline = time.monotonic() + 10
        while not line and time.monotonic() < deadline:
            line = h.Httpd._read(log).strip()
            time.sleep(0.05)
        self.assertEqual(line, "DE Berlin 9.9.9.9")

    def test_remoteip_restores_the_client_before_the_lookup(self):
        cases = [  # host, X-Forwarded-For, expected variables
            ("remoteip", "9.9.9.9", expected(BERLIN, 26, "9.9.9.9")),
            # The trusted proxy appended the client; what the client claimed is ignored.
            ("remoteip", "1.2.3.4, 9.9.9.9", expected(BERLIN, 26, "9.9.9.9")),
            ("remoteip-untrusted", "9.9.9.9", expected(NEW_YORK, 26, "127.0.0.1")),
        ]
        for host, header, want in cases:
            with self.subTest(host=host, header=header):
                env, _ = self.tables(host, xff(header))
                self.assertEqual(env, want)

    def test_internal_redirects_carry_the_same_answer(self):
        # The redirected request publishes the answer again into its own tables, and the
        # first request's variables stand renamed beside it, as for every variable.
        for path, status in (("/missing.txt", 404), ("/again/x", 200)):
            for address, values in (("9.9.9.9", BERLIN), ("2001:db8::2", TOKYO)):
                with self.subTest(path=path, address=address):
                    r = self.server.request(path, host="redirect.test", headers=xff(address))
                    self.assertEqual(r.status, status)
                    env, notes = r.tables()
                    want = expected(values, 26, address)
                    self.assertEqual(orvane(env), want)
                    self.assertEqual(orvane(notes), want)
                    renamed = {k[len("REDIRECT_"):]: v for k, v in env.items()
                               if k.startswith("REDIRECT_ORVANE_")}
                    self.assertEqual(renamed, want)

    def test_cgi_script_reads_the_variables_in_order(self):
        r = self.server.request("/env.cgi", host="type26.test", headers=xff("1.2.3.4"))
        self.assertEqual(r.status, 200, r.body)
        want = expected(SYDNEY, 26, "1.2.3.4")
        self.assertEqual(json.loads(r.body), [[n, want[n]] for n in h.NAMES])

    def test_directives_refused_in_htaccess(self):
        cases = [("enable", "OrvaneEnable"), ("dbfile", "OrvaneDBFile"),
                 ("mode", "OrvaneSetMode"), ("proxy", "OrvaneDetectProxy")]
        for folder, directive in cases:
            with self.subTest(directive=directive):
                r = self.server.request("/ht/%s/dump.lua" % folder, host="htaccess.test",
                                        headers=xff("9.9.9.9"))
                self.assertEqual(r.status, 500)
                self.expected_log.append(r"\.htaccess: %s cannot occur within htaccess files"
                                         % directive)
        # The host's settings are as its configuration made them.
        env, notes = self.tables("htaccess", xff("9.9.9.9"))
        self.assertEqual(env, expected(NEW_YORK, 26, "127.0.0.1"))
        self.assertEqual(notes, env)
        log = h.Httpd._read(self.server.error_log)
        for _, directive in cases:
            self.assertIn("%s cannot occur within htaccess files" % directive, log)

    def test_concurrent_requests_get_their_own_answers(self):
        addresses = [("1.2.3.4", "AU"), ("9.9.9.9", "DE"), ("2001:db8::7", "JP"),
                     ("127.0.0.5", "US")] * 40

        def ask(item):
            address, country = item
            env, notes = self.tables("type26", xff(address))
            return env.get("ORVANE_COUNTRY_SHORT"), notes.get("ORVANE_IP"), country, address

        with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
            for got, ip, country, address in pool.map(ask, addresses):
                self.assertEqual((got, ip), (country, address))


class RestartTests(ServerTestCase):
    """A graceful restart reads the database anew; the old configuration's handles go."""

    @classmethod
    def setUpClass(cls):
        root = cls.make_root()
        cls.live = root.file("live.bin")
        cls.write_live("AA")
        cls.start_server(root, vhost("live", enabled(cls.live)))

    @classmethod
    def write_live(cls, country):
        h.write_database(cls.live, 3, [("0.0.0.0", "255.255.255.255",
                                        dict(country_short=country, country_long="Land " +
                                             country, region="R" + country,
                                             city="C" + country))])

    def country(self):
        return self.tables("live")[0].get("ORVANE_COUNTRY_SHORT")

    def test_graceful_restart_answers_from_the_replaced_file(self):
        self.assertEqual(self.country(), "AA")
        for country in ("BB", "CC", "DD"):
            with self.subTest(country=country):
                self.write_live(country)
                # The running configuration keeps the file it loaded.
                self.assertEqual(self.country(), chr(ord(country[0]) - 1) * 2)
                self.server.graceful()
                # A child of the old generation may still take a connection or two.
                deadline = time.monotonic() + 15
                while self.country() != country and time.monotonic() < deadline:
                    time.sleep(0.1)
                self.assertEqual([self.country() for _ in range(10)], [country] * 10)
                # One configured database, one open descriptor: none left over.
                self.assertEqual(self.server.parent_descriptors_to(self.live), 1)


if __name__ == "__main__":
    unittest.main()

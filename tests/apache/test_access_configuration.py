"""Require orvane-country and Require orvane-asn as apache2 -t and a starting server read
them: the words each accepts, and the servers that cannot answer them."""

import re
import unittest

import orvane_httpd as h


def location(rule):
    return '<Location "/x">\n  %s\n</Location>\n' % rule


def vhost(name, body):
    return ("<VirtualHost 127.0.0.1:{port}>\n  ServerName %s\n%s</VirtualHost>\n"
            % (name, body))


class AccessConfigurationTests(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.root = h.Root()
        cls.addClassCleanup(cls.root.remove)
        row = [("0.0.0.0", "255.255.255.255", dict(country_short="AA", asn="1"))]
        cls.full = h.write_database(cls.root.file("full.bin"), 26, row)
        cls.country_only = h.write_database(cls.root.file("country.bin"), 1, row)

    def on(self, db=None):
        return "OrvaneEnable On\nOrvaneDBFile %s\n" % (db or self.full)

    def check(self, body):
        return h.config_test(self.root, body)

    def test_accepted_words_and_sections(self):
        cases = [
            self.on() + location("Require orvane-country fr DE Us"),
            self.on() + location("Require orvane-asn 0 64501 4294967295"),
            self.on(self.country_only) + location("Require orvane-country FR"),
            self.on() + location("<RequireAll>\n Require orvane-country FR\n"
                                 " Require not orvane-asn 64501\n Require ip 127.0.0.1\n"
                                 "</RequireAll>"),
            self.on() + location("<RequireAll>\n Require all granted\n <RequireNone>\n"
                                 "  Require orvane-country FR\n </RequireNone>\n</RequireAll>"),
            self.on() + '<Directory "/srv">\n  Require orvane-country FR\n</Directory>\n',
            # Each host answers its own rules from its own database.
            vhost("a.test", self.on() + location("Require orvane-asn 1")),
        ]
        for body in cases:
            with self.subTest(body=body):
                status, _, err = self.check(body)
                self.assertEqual(status, 0, err)
                self.assertIn("Syntax OK", err)

    def test_bad_words_are_refused(self):
        cases = [  # rule, the message
            ("Require orvane-country FRA", "'FRA' is not a two-letter country code"),
            ("Require orvane-country F1", "'F1' is not a two-letter country code"),
            ("Require orvane-country FR E", "'E' is not a two-letter country code"),
            ("Require orvane-country", "Require orvane-country needs at least one"),
            ("Require orvane-asn AS64501", "'AS64501' is not an AS number (write 64501)"),
            ("Require orvane-asn 4294967296", "'4294967296' is not an AS number"),
            ("Require orvane-asn -1", "'-1' is not an AS number"),
            ("Require orvane-asn 12a", "'12a' is not an AS number"),
            ("Require orvane-asn", "Require orvane-asn needs at least one"),
            # An empty word is refused wherever it stands, not taken as the end of the list.
            ('Require orvane-country DE "" FR', "an empty word is none of the country codes"),
            ("Require orvane-country DE ''", "an empty word is none of the country codes"),
            ('Require orvane-country ""', "an empty word is none of the country codes"),
            ('Require orvane-asn 1 "" 64501', "an empty word is none of the AS numbers"),
        ]
        for rule, message in cases:
            with self.subTest(rule=rule):
                status, _, err = self.check(self.on() + location(rule))
                self.assertNotEqual(status, 0)
                self.assertIn(message, err)
                self.assertRegex(err, r"Syntax error on line \d+ of .*httpd\.conf")

    def test_servers_that_cannot_answer_are_refused(self):
        conf = re.escape(self.root.file("conf/httpd.conf"))
        no_database = "which has no Orvane database open"
        main = "applies to the main server 127.0.0.1"
        host = r"applies to the virtual host b\.test \(defined in %s line \d+\)" % conf
        cases = [  # body, pattern of the message
            (location("Require orvane-country FR"), main + ", " + no_database),
            # OrvaneDBFile is ignored unless OrvaneEnable On came before it.
            ("OrvaneDBFile %s\nOrvaneEnable On\n" % self.full
             + location("Require orvane-country FR"), no_database),
            (self.on() + "OrvaneEnable Off\n" + location("Require orvane-country FR"),
             no_database),
            # A host that names none of the module's directives has the module off.
            (self.on() + vhost("b.test", location("Require orvane-country FR")),
             host + ", " + no_database),
            (vhost("b.test", "OrvaneEnable Off\n" + location(
                "<RequireAny>\n Require orvane-asn 1\n Require ip 10.0.0.1\n</RequireAny>")),
             r"Require orvane-asn \(%s line \d+\) " % conf + host),
            (self.on(self.country_only) + location("<RequireAll>\n Require all granted\n"
                                                    " Require not orvane-asn 1\n</RequireAll>"),
             r"whose database %s is of type 1, which holds no AS numbers; types holding "
             r"them: 26" % re.escape(self.country_only)),
        ]
        for body, pattern in cases:
            with self.subTest(body=body):
                status, _, err = self.check(body)
                self.assertNotEqual(status, 0)
                self.assertRegex(err, r"Require orvane-(country|asn) \(%s line \d+\) " % conf)
                self.assertRegex(err, pattern)
                self.assertNotIn("Syntax OK", err)

    def test_a_server_that_cannot_answer_does_not_start(self):
        server = h.Httpd(self.root, vhost("b.test", location("Require orvane-country FR")))
        with self.assertRaises(RuntimeError) as raised:
            server.start()
        self.assertIn("which has no Orvane database open", str(raised.exception))


if __name__ == "__main__":
    unittest.main()

"""mod_orvane's directives as apache2 -t reads them: accepted configurations, and the errors
(with the engine's message on standard output) that stop a bad one."""

import unittest

import orvane_httpd as h

NOT_ORVANE = bytes(29) + bytes([7]) + bytes(34)  # format code 7: refused by the header check
OPEN_FAILED = "Orvane library error in opening database %s.\n"
INCORRECT = ("Incorrect Orvane BIN file format. Please make sure that you are using the "
             "latest Orvane BIN file.")
INCORRECT_LINE = INCORRECT + "\n"  # the module ends the line the engine leaves open


class ConfigurationTests(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.root = h.Root()
        cls.addClassCleanup(cls.root.remove)
        cls.good = h.write_database(cls.root.file("good.bin"), 1, [
            ("0.0.0.0", "255.255.255.255", dict(country_short="AA", country_long="A"))])
        cls.missing = cls.root.file("missing.bin")
        cls.foreign = cls.root.file("foreign.bin")
        with open(cls.foreign, "wb") as f:
            f.write(NOT_ORVANE)
        # A real file cut short: its tables would lie past the end.
        cls.truncated = cls.root.file("truncated.bin")
        with open(cls.good, "rb") as src, open(cls.truncated, "wb") as dst:
            dst.write(src.read(200))

    def check(self, body):
        return h.config_test(self.root, body)

    def test_accepted_configurations(self):
        cases = [
            "OrvaneEnable On\nOrvaneDBFile %s\n" % self.good,
            "OrvaneEnable Off\n",
            # Not enabled (yet): the file is not looked at, and nothing is printed.
            "OrvaneDBFile %s\n" % self.missing,
            "OrvaneDBFile %s\nOrvaneEnable On\n" % self.missing,
            "OrvaneEnable On\nOrvaneDBFile %s\nOrvaneDBFile %s\n" % (self.good, self.good),
            "OrvaneSetMode ALL\n", "OrvaneSetMode ENV\n", "OrvaneSetMode NOTES\n",
            "OrvaneDetectProxy On\n", "OrvaneDetectProxy off\n",
            '<Directory "/">\n  OrvaneEnable On\n  OrvaneDBFile %s\n</Directory>\n' % self.good,
            '<Location "/x">\n  OrvaneSetMode ENV\n</Location>\n',
            "<VirtualHost 127.0.0.1:{port}>\n  OrvaneEnable On\n  OrvaneDBFile %s\n"
            "</VirtualHost>\n" % self.good,
            "OrvaneVariables ORVANE_COUNTRY_SHORT ORVANE_COUNTRY_LONG\n",
            "OrvaneVariables ORVANE_IP\nOrvaneVariables ORVANE_AS ORVANE_AS\n",
            "<VirtualHost 127.0.0.1:{port}>\n  OrvaneVariables ORVANE_CITY\n</VirtualHost>\n",
        ]
        for body in cases:
            with self.subTest(body=body):
                status, out, err = self.check(body)
                self.assertEqual((status, out), (0, ""), err)
                self.assertIn("Syntax OK", err)

    def test_refused_configurations(self):
        cases = [  # body, the engine's message on standard output, the configuration error
            ("OrvaneEnable On\nOrvaneDBFile %s\n" % self.missing,
             OPEN_FAILED % self.missing,
             "Error opening dbFile! %s: No such file or directory" % self.missing),
            ("OrvaneEnable On\nOrvaneDBFile %s\n" % self.foreign,
             INCORRECT_LINE, "Error opening dbFile! %s: its header's format code 7" % self.foreign),
            ("OrvaneEnable On\nOrvaneDBFile %s\n" % self.truncated,
             INCORRECT_LINE, "Error opening dbFile! %s: its IPv4 table" % self.truncated),
            ("<VirtualHost 127.0.0.1:{port}>\n  OrvaneEnable On\n  OrvaneDBFile %s\n"
             "</VirtualHost>\n" % self.missing, OPEN_FAILED % self.missing,
             "Error opening dbFile!"),
            ("OrvaneSetMode env\n", "", "Invalid mode for OrvaneSetMode"),
            ("OrvaneSetMode ALLX\n", "", "Invalid mode for OrvaneSetMode"),
            ("OrvaneSetMode Notes\n", "", "Invalid mode for OrvaneSetMode"),
            # The host's own errors, which carry the help texts.
            ("OrvaneEnable yes\n", "", "OrvaneEnable must be On or Off"),
            ("OrvaneDetectProxy\n", "", "OrvaneDetectProxy must be On or Off"),
            ("OrvaneDBFile\n", "", "OrvaneDBFile takes one argument, File path to DB file"),
            ("OrvaneSetMode ALL ENV\n", "", "OrvaneSetMode takes one argument, Set scope mode"),
            # Names as published, whole and in capitals; the first unknown one is named.
            ("OrvaneVariables ORVANE_CITY ORVANE_TOWN ORVANE_X\n", "",
             "OrvaneVariables: unknown variable ORVANE_TOWN"),
            ("OrvaneVariables orvane_city\n", "", "unknown variable orvane_city"),
            ("OrvaneVariables COUNTRY_SHORT\n", "", "unknown variable COUNTRY_SHORT"),
            ("OrvaneVariables\n", "", "OrvaneVariables needs at least one variable name"),
            # A server-wide choice: not in a directory section.
            ('<Directory "/">\n  OrvaneVariables ORVANE_CITY\n</Directory>\n', "",
             "OrvaneVariables not allowed in <Directory> context"),
        ]
        for body, out, error in cases:
            with self.subTest(body=body):
                status, stdout, stderr = self.check(body)
                self.assertNotEqual(status, 0)
                self.assertEqual(stdout, out)
                self.assertIn(error, stderr)
                self.assertNotIn("Syntax OK", stderr)

    def test_names_of_your_own(self):
        # Each accepted line publishes every variable under one name, each name once.
        for line in ["MM_COUNTRY_CODE=ORVANE_COUNTRY_SHORT ORVANE_CITY ORVANE_NETWORK",
                     "city=ORVANE_CITY _x9=ORVANE_REGION Net_1=ORVANE_NETWORK",
                     "orvane_asn=ORVANE_ASN",  # its own name in another case
                     "A=ORVANE_CITY A=ORVANE_CITY ORVANE_AS ORVANE_AS"]:
            with self.subTest(line=line):
                status, out, err = self.check("OrvaneVariables %s\n" % line)
                self.assertEqual((status, out), (0, ""), err)
        cases = [  # the line's words, the error
            ("X=ORVANE_CITY Y=ORVANE_REGION x=ORVANE_AS",
             "OrvaneVariables: X=ORVANE_CITY and x=ORVANE_AS publish two variables under one "
             "name"),
            ("X=ORVANE_CITY Y=ORVANE_CITY",
             "OrvaneVariables: ORVANE_CITY is published under two names, in X=ORVANE_CITY and "
             "in Y=ORVANE_CITY"),
            ("ORVANE_CITY MY_CITY=ORVANE_CITY",
             "OrvaneVariables: ORVANE_CITY is published under two names, in ORVANE_CITY and in "
             "MY_CITY=ORVANE_CITY"),
            # The module's own names keep their meaning.
            ("ORVANE_REGION=ORVANE_CITY",
             "OrvaneVariables: ORVANE_REGION=ORVANE_CITY: ORVANE_REGION is the name of the "
             "variable ORVANE_REGION"),
            ("orvane_network=ORVANE_IP", "OrvaneVariables: orvane_network=ORVANE_IP: "
             "orvane_network is the name of the variable ORVANE_NETWORK"),
            ("X=ORVANE_TOWN", "OrvaneVariables: unknown variable ORVANE_TOWN in X=ORVANE_TOWN"),
            ("X=orvane_city", "OrvaneVariables: unknown variable orvane_city in X=orvane_city"),
            ("X=", "OrvaneVariables: X= names no variable"),
            ("X=Y=ORVANE_CITY",
             "OrvaneVariables: unknown variable Y=ORVANE_CITY in X=Y=ORVANE_CITY"),
            # Apache writes the bytes beyond ASCII of a message escaped.
            ("M\u00dc=ORVANE_CITY", "OrvaneVariables: M\\xc3\\x9c=ORVANE_CITY: 'M\\xc3\\x9c' is "
             "no variable name (letters, digits and underscores, not opening with a digit)"),
        ] + [(word, "OrvaneVariables: %s: '%s' is no variable name (letters, digits and "
                    "underscores, not opening with a digit)" % (word, word.split("=")[0]))
             for word in ["1X=ORVANE_CITY", "MY-CITY=ORVANE_CITY", "=ORVANE_CITY",
                          "A.B=ORVANE_CITY", "A%B=ORVANE_CITY"]]
        for words, error in cases:
            for body in ("OrvaneVariables %s\n", "<VirtualHost 127.0.0.1:{port}>\n"
                         "  ServerName v.test\n  OrvaneVariables %s\n</VirtualHost>\n"):
                with self.subTest(words=words, body=body):
                    status, stdout, stderr = self.check(body % words)
                    self.assertNotEqual(status, 0)
                    self.assertEqual(stdout, "")
                    # Apache names the file and line of the directive before the message.
                    config = self.root.file("conf/httpd.conf")
                    with open(config) as f:
                        line = next(n for n, text in enumerate(f, 1)
                                    if text.strip().startswith("OrvaneVariables"))
                    self.assertIn("Syntax error on line %d of %s:\n%s" % (line, config, error),
                                  stderr)

    def test_directive_list_shows_the_help_texts(self):
        _, listing, _ = h.run_apache("-L", "-f", self.root.config(""))
        for directive, help_text in [("OrvaneEnable", "Turn on mod_orvane"),
                                     ("OrvaneDBFile", "File path to DB file"),
                                     ("OrvaneSetMode", "Set scope mode"),
                                     ("OrvaneDetectProxy", "Detect proxy headers"),
                                     ("OrvaneVariables",
                                      "The variables to publish, each by its name or as "
                                      "NEWNAME=NAME (default: the 26, ORVANE_IP to ORVANE_AS)")]:
            with self.subTest(directive=directive):
                self.assertIn("%s (mod_orvane.cpp)\n\t%s\n" % (directive, help_text), listing)


if __name__ == "__main__":
    unittest.main()

"""Settings that would do nothing, said at start-up: the main server's OrvaneEnable On with
virtual hosts that leave the module off (settings are not inherited), and directives in
<Directory>, <Location> or <Files> sections, which set the whole server. Each is one warning
in the error log, and on standard error under apache2 -t; the behaviour stays."""

import re
import unittest

import orvane_httpd as h
from server_case import ServerTestCase, enabled, vhost

COUNTRY = dict(country_short="AU", country_long="Australia")


def line_of(path, text, after=0):
    """The number of the first line after line `after` of path that is text, stripped."""
    with open(path) as f:
        return next(n for n, line in enumerate(f, 1) if n > after and line.strip() == text)


def orvane_warnings(text):
    return re.findall(r"\[Orvane:warn\].*? mod_orvane: (.*)", text)


class DebianLayout(ServerTestCase):
    """The module turned on in the main server, as a file of mods-enabled would, and the
    virtual hosts in a file of their own, as in sites-enabled."""

    @classmethod
    def setUpClass(cls):
        root = cls.make_root()
        db = h.write_database(root.file("geo.bin"), 1, [("0.0.0.0", "255.255.255.255",
                                                         COUNTRY)])
        root.write("htdocs/ht/dump.lua", h.LUA_DUMP)
        root.write("htdocs/ht/.htaccess", "OrvaneSetMode ENV\n")
        cls.sites = root.write("conf/sites.conf", (
            vhost("default", "")  # the first: every request to another name reaches it
            + vhost("mode", "  OrvaneSetMode NOTES\n")  # names a directive, but not this one
            + vhost("on", enabled(db))
            + vhost("off", "  OrvaneEnable Off\n")  # chose to be without: not counted
            + vhost("sections", enabled(db) + '  <Directory "{root}/htdocs/ht">\n'
                    "    AllowOverride FileInfo\n  </Directory>\n"
                    '  <Location "/x">\n    OrvaneDetectProxy On\n  </Location>\n'))
            .replace("{port}", str(root.port)).replace("{root}", root.path))
        body = enabled(db) + '<Files "*.txt">\n  OrvaneSetMode ENV\n</Files>\n'
        body += 'Include "%s"\n' % cls.sites
        conf = root.file("conf/httpd.conf")
        cls.hosts_warning = (
            r"OrvaneEnable On in the main server is not inherited by virtual hosts, and 2 "
            r"virtual hosts leave the module off \(the first: the virtual host default\.test "
            r"\(%s line %d\)\): their requests get no variables unless each has OrvaneEnable "
            r"On and OrvaneDBFile of its own \(OrvaneEnable Off says that a host wants none\)$"
            % (re.escape(cls.sites), 1))
        cls.start_server(root, body)
        cls.conf = conf
        files_line = line_of(conf, "OrvaneSetMode ENV")
        location_line = line_of(cls.sites, "OrvaneDetectProxy On")
        cls.section_warnings = [
            r"OrvaneSetMode in <Files \"\*\.txt\"> \(%s line %d\) sets the main server as a "
            r"whole, not that section: the module's settings are per server; write it outside "
            r"the section$" % (re.escape(conf), files_line),
            r"OrvaneDetectProxy in <Location \"/x\"> \(%s line %d\) sets its virtual host as a "
            r"whole, not that section" % (re.escape(cls.sites), location_line),
        ]
        cls.expected_server_log = [cls.hosts_warning] + cls.section_warnings

    def test_each_warning_is_logged_once_at_start(self):
        # Apache reads its configuration twice at start; the first reading says nothing.
        warnings = orvane_warnings(h.Httpd._read(self.server.error_log))
        self.assertEqual(len(warnings), 3, warnings)
        for pattern in self.expected_server_log:
            self.assertEqual(len([w for w in warnings if re.search(pattern, w)]), 1, pattern)

    def test_apache2_t_shows_the_same_warnings(self):
        status, out, err = h.run_apache("-t", "-f", self.conf)
        self.assertEqual((status, out), (0, ""), err)
        warnings = orvane_warnings(err)
        self.assertEqual(len(warnings), 3, err)
        for pattern in self.expected_server_log:
            self.assertTrue(any(re.search(pattern, w) for w in warnings), (pattern, err))
        self.assertIn("Syntax OK", err)

    def test_the_settings_stay_as_they_were(self):
        # Hosts left off publish nothing; the main server's settings reach none of them.
        for host, published in (("default", False), ("mode", False), ("off", False),
                                ("on", True), ("sections", True), ("other", False)):
            with self.subTest(host=host):
                env, notes = self.tables(host)
                self.assertEqual(bool(env or notes), published, (env, notes))
        # The <Location> of one path turned proxy detection on for the whole host.
        env, _ = self.tables("sections", [("X-Forwarded-For", "1.2.3.4")])
        self.assertEqual(env["ORVANE_IP"], "1.2.3.4")

    def test_htaccess_is_refused_when_read_not_warned_about(self):
        r = self.server.request("/ht/dump.lua", host="sections.test")
        self.assertEqual(r.status, 500)
        self.expected_log.append(r"\.htaccess: OrvaneSetMode cannot occur within htaccess files")
        self.assertFalse([w for w in orvane_warnings(h.Httpd._read(self.server.error_log))
                          if ".htaccess" in w])


class WhenTheWarningsAreGiven(unittest.TestCase):
    """apache2 -t over configurations that do and do not earn each warning."""

    @classmethod
    def setUpClass(cls):
        cls.root = h.Root()
        cls.addClassCleanup(cls.root.remove)
        cls.db = h.write_database(cls.root.file("geo.bin"), 1, [("0.0.0.0", "255.255.255.255",
                                                                 COUNTRY)])

    def warnings(self, body):
        status, out, err = h.config_test(self.root, body)
        self.assertEqual((status, out), (0, ""), err)
        return orvane_warnings(err)

    def test_virtual_hosts_left_off(self):
        on = enabled(self.db)
        cases = [  # main server's directives, virtual hosts, how many are named, the first
            (on, "", 0, None),
            ("", vhost("a", "") + vhost("b", on), 0, None),
            ("OrvaneEnable Off\n", vhost("a", ""), 0, None),
            (on, vhost("a", on) + vhost("b", "  OrvaneEnable Off\n"), 0, None),
            (on, vhost("a", on) + vhost("b", ""), 1, "b"),
            # A file without OrvaneEnable On is never opened: the host is off.
            (on, vhost("a", on) + vhost("b", "  OrvaneDBFile %s\n" % self.db), 1, "b"),
            (on, vhost("a", "  OrvaneSetMode ENV\n") + vhost("b", "") + vhost("c", on), 2, "a"),
        ]
        for main, hosts, count, first in cases:
            with self.subTest(main=main, hosts=hosts):
                found = [w for w in self.warnings(main + hosts) if "not inherited" in w]
                if count == 0:
                    self.assertEqual(found, [])
                    continue
                self.assertEqual(len(found), 1, found)
                conf = self.root.file("conf/httpd.conf")
                line = line_of(conf, "ServerName %s.test" % first) - 1  # its <VirtualHost>
                self.assertIn("and %d virtual host%s the module off (the first: the virtual "
                              "host %s.test (%s line %d))" % (count, " leaves" if count == 1
                                                              else "s leave", first, conf,
                                                              line), found[0])

    def test_directives_in_sections(self):
        cases = [  # the body, the directive's line, the section as named, whose settings
            ('<Directory "/">\n  OrvaneSetMode ALL\n</Directory>\n',
             "OrvaneSetMode ALL", '<Directory "/">', "the main server"),
            ('<DirectoryMatch "^/srv">\n  OrvaneSetMode ENV\n</DirectoryMatch>\n',
             "OrvaneSetMode ENV", '<DirectoryMatch "^/srv">', "the main server"),
            ('<Location "/x">\n  OrvaneDetectProxy On\n</Location>\n',
             "OrvaneDetectProxy On", '<Location "/x">', "the main server"),
            ("<LocationMatch ^/y>\n  OrvaneSetMode NOTES\n</LocationMatch>\n",
             "OrvaneSetMode NOTES", "<LocationMatch ^/y>", "the main server"),
            ('<Files "a.txt">\n  OrvaneEnable Off\n</Files>\n',
             "OrvaneEnable Off", '<Files "a.txt">', "the main server"),
            # The innermost section is named.
            ('<Directory "/srv">\n  <Files "b">\n    OrvaneSetMode ENV\n  </Files>\n'
             "</Directory>\n", "OrvaneSetMode ENV", '<Files "b">', "the main server"),
            ("<If \"%{HTTP_HOST} == 'a'\">\n  OrvaneSetMode ENV\n</If>\n",
             "OrvaneSetMode ENV", "<If \"%{HTTP_HOST} == 'a'\">", "the main server"),
            (vhost("v", '  <Location "/">\n    OrvaneDetectProxy On\n  </Location>\n'),
             "OrvaneDetectProxy On", '<Location "/">', "its virtual host"),
        ]
        conf = self.root.file("conf/httpd.conf")
        for body, text, section, server in cases:
            with self.subTest(body=body):
                found = [w for w in self.warnings(body) if "as a whole" in w]
                self.assertEqual(found, ["%s in %s (%s line %d) sets %s as a whole, not that "
                                         "section: the module's settings are per server; "
                                         "write it outside the section"
                                         % (text.split()[0], section, conf, line_of(conf, text),
                                            server)])
        # Two directives in one section: each is named by its own line.
        found = self.warnings('<Location "/z">\n  OrvaneEnable On\n  OrvaneDBFile %s\n'
                              "</Location>\n" % self.db)
        self.assertEqual([re.search(r"line (\d+)", w).group(1) for w in found],
                         [str(line_of(conf, "OrvaneEnable On")),
                          str(line_of(conf, "OrvaneDBFile %s" % self.db))])
        # Outside any section, or inside sections that are not about paths: no warning.
        for body in (enabled(self.db), "<IfModule mod_rewrite.c>\n  OrvaneSetMode ENV\n"
                     "</IfModule>\n", vhost("v", "  <IfDefine !NOPE>\n    OrvaneSetMode ENV\n"
                                              "  </IfDefine>\n")):
            with self.subTest(body=body):
                self.assertEqual([w for w in self.warnings(body) if "as a whole" in w], [])


if __name__ == "__main__":
    unittest.main()

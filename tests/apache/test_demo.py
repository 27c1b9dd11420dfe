"""make demo: its site (scripts/demo-site.sh) in a real Apache on a database of the tests'
own, with the page's box that looks up any address; and scripts/demo.sh naming PORT= when
its port is taken, before it builds anything."""

import html
import os
import re
import socket
import subprocess
import tempfile
import unittest

import orvane_httpd as h

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
CITY = dict(country_short="US", country_long="United States", region="California",
            city="Mountain View")
# A name that HTML must escape: the page shows it as text.
ODD = dict(country_short="JP", country_long="Japan", region="Tokyo", city='<b>"Chiyoda" & Co')


def cells(page):
    """The page's table: {variable: the value as shown}, unescaped."""
    return {name: html.unescape(value) for name, value in
            re.findall(r"<tr><td>(ORVANE_\w+)</td><td>(.*?)</td></tr>", page)}


def box_value(page):
    return html.unescape(re.search(r'<input name="ip"[^>]*?value="([^"]*)"', page,
                                   re.DOTALL).group(1))


class DemoSite(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        root = h.Root()
        cls.addClassCleanup(root.remove)
        db = h.write_database(root.file("demo.bin"), 3, [
            ("8.8.8.0", "8.8.8.255", CITY), ("2001:db8::", "2001:db8::ffff", ODD)])
        env = dict(os.environ, DEMO=root.path, PORT=str(root.port), DEMO_DB=db,
                   MODULE=h.MODULE_FILE, ORVANE_LOOKUP_TOOL=os.environ["ORVANE_LOOKUP_TOOL"],
                   ATTRIBUTION="<p>Test data.</p>")
        subprocess.run([os.path.join(SOURCE, "scripts", "demo-site.sh")], env=env, check=True,
                       timeout=60)
        cls.server = h.Httpd(root, "", conf=root.file("conf/httpd.conf"))
        cls.addClassCleanup(cls.server.stop)
        cls.server.start()

    def tearDown(self):
        self.assertEqual(self.server.unexpected_log_lines(), [])

    def page(self, path, headers=()):
        r = self.server.request(path, headers=headers)
        self.assertEqual(r.status, 200, r.body[:300])
        return r.body.decode("utf-8")

    def test_the_box_looks_up_the_address_it_is_given(self):
        cases = [  # the query of /lookup, the address looked up, its city as shown
            ("ip=8.8.8.8", "8.8.8.8", "Mountain View"),
            # A form sends the colons of IPv6 encoded, in capitals or not.
            ("ip=2001%3Adb8%3A%3A7", "2001:db8::7", ODD["city"]),
            ("ip=2001%3adb8::8", "2001:db8::8", ODD["city"]),
            # Spaces typed around it (+ in a form's query), other parameters around it.
            ("x=1&ip=+8.8.8.9+&y=2", "8.8.8.9", "Mountain View"),
            ("ip=10.1.2.3", "10.1.2.3", "-"),  # no range holds it
            ("ip=nonsense", "nonsense", "INVALID IP ADDRESS"),
            # A line end in the query stays encoded: the header holds what was sent.
            ("ip=1.2.3.4%0d%0aX-Injected:+1", "1.2.3.4%0d%0aX-Injected:", "INVALID IP ADDRESS"),
        ]
        for query, address, city in cases:
            with self.subTest(query=query):
                page = self.page("/lookup?" + query)
                shown = cells(page)
                self.assertEqual((shown["ORVANE_IP"], shown["ORVANE_CITY"]), (address, city))
                self.assertEqual(box_value(page), address)  # the box keeps what was asked
                self.assertIn("<p>Test data.</p>", page)

    def test_the_page_itself_answers_the_request_s_own_address(self):
        page = self.page("/")
        self.assertEqual(cells(page)["ORVANE_IP"], "127.0.0.1")
        self.assertEqual(cells(page)["ORVANE_CITY"], "-")
        self.assertIn('<form action="/lookup" method="get">', page)
        # Every published variable has its row, in the module's order.
        names = subprocess.run([os.environ["ORVANE_LOOKUP_TOOL"], "--list-variables"],
                               capture_output=True, text=True, check=True).stdout.split()
        self.assertEqual(list(cells(page)), names)
        # The address a client sends, as the demo's curl examples do.
        env = dict(line.split("=", 1) for line in self.page(
            "/vars.txt", [("X-Forwarded-For", "8.8.8.8")]).splitlines())
        self.assertEqual((env["ORVANE_IP"], env["ORVANE_CITY"]), ("8.8.8.8", "Mountain View"))


class TakenPort(unittest.TestCase):
    def test_a_taken_port_is_named_with_the_way_out(self):
        with socket.socket() as other:
            other.bind(("127.0.0.1", 0))
            other.listen()
            port = other.getsockname()[1]
            folder = tempfile.mkdtemp(prefix="orvane-demo-")
            self.addCleanup(os.rmdir, folder)
            build = os.path.dirname(os.path.dirname(h.MODULE_FILE))
            env = dict(os.environ, PORT=str(port), BUILD=build,
                       DEMO_DIR=os.path.join(folder, "demo"))
            done = subprocess.run([os.path.join(SOURCE, "scripts", "demo.sh")], env=env,
                                  capture_output=True, text=True, timeout=60)
        self.assertEqual((done.returncode, done.stdout), (1, ""))
        self.assertEqual(done.stderr,
                         "demo: port %d of 127.0.0.1 is taken by another program; choose "
                         "another one with PORT=, for example: make demo PORT=%d\n"
                         % (port, port + 1))
        # Nothing was built or written for a demo that cannot start.
        self.assertEqual(os.listdir(folder), [])


if __name__ == "__main__":
    unittest.main()

"""What the module's tests share: one server per test class whose error log is checked
after every test, the virtual hosts and directives they configure, and the variables a
request should carry."""

import unittest

import orvane_httpd as h


def expected(values, db_type, address):
    """The 26 variables a found row publishes from a database of db_type."""
    held = h.published_fields(db_type)
    out = {"ORVANE_IP": address}
    for name in h.NAMES[1:]:
        field = name[len("ORVANE_"):].lower()
        if name in h.NUMBERS:
            out[name] = h.as_float_text(float(values[field])) if name in held else "0.000000"
        else:
            out[name] = values[field] if name in held else h.UNAVAILABLE
    return out


def error_result(address, message):
    return {n: address if n == "ORVANE_IP" else "0.000000" if n in h.NUMBERS else message
            for n in h.NAMES}


def orvane(table):
    return {k: v for k, v in table.items() if k.startswith("ORVANE_")}


def xff(address):
    return [("X-Forwarded-For", address)]


def vhost(name, body):
    return ("<VirtualHost 127.0.0.1:{port}>\n  ServerName %s.test\n%s\n</VirtualHost>\n"
            % (name, body))


def enabled(db, extra=""):
    return "  OrvaneEnable On\n  OrvaneDBFile %s\n%s" % (db, extra)


class ServerTestCase(unittest.TestCase):
    """One server for the whole class; after each test its error log must hold nothing
    unexpected (no crash, no warning or error, the module's own included) beyond what the test
    declares in self.expected_log, or the class, for its server's whole life (the warnings of
    its configuration, say), in expected_server_log. Both hold regular expressions."""

    server = None
    expected_server_log = ()

    @classmethod
    def make_root(cls):
        root = h.Root()
        cls.addClassCleanup(root.remove)
        return root

    @classmethod
    def start_server(cls, root, body, **options):
        cls.root = root
        cls.server = h.Httpd(root, body, **options)
        # Class cleanups run even when setUpClass fails; last registered runs first.
        cls.addClassCleanup(root.remove)
        cls.addClassCleanup(cls.server.stop)
        cls.server.start()

    @classmethod
    def tearDownClass(cls):
        if cls.server is not None:
            cls.server.stop()
            bad = cls.server.unexpected_log_lines(cls.expected_server_log)
            if bad:
                raise AssertionError("unexpected error log lines:\n" + "\n".join(bad))

    def setUp(self):
        self.expected_log = []

    def tearDown(self):
        bad = self.server.unexpected_log_lines(
            list(self.expected_log) + list(self.expected_server_log))
        self.assertEqual(bad, [], "unexpected error log lines")

    def tables(self, host, headers=(), port=None):
        env, notes = self.server.tables(host=host + ".test", headers=headers, port=port)
        return orvane(env), orvane(notes)

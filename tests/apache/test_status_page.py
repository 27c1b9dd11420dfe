"""The orvane-status page in a running Apache (the MPM named by ORVANE_MPM): its JSON document
and its HTML as curl fetches them, and the HTML rendered by a headless Chromium.

With ORVANE_STATUS_SCREENSHOT set, the rendered PNG is also copied to that path (make
status-screenshot writes docs/status-page.png so)."""

import html
import json
import math
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest

try:
    from prometheus_client.parser import text_string_to_metric_families
except ImportError:  # a Python of its own beside Debian's, which has python3-prometheus-client
    sys.path.append("/usr/lib/python3/dist-packages")
    from prometheus_client.parser import text_string_to_metric_families

import orvane_httpd as h
import server_case

RANGES = [
    ("1.2.3.0", "1.2.3.255", dict(country_short="AU", country_long="Australia")),
    ("127.0.0.0", "127.255.255.255", dict(country_short="US", country_long="United States")),
    ("2001:db8::", "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", dict(country_short="JP")),
]
IPV4_RANGES = RANGES[:2]
# What the client sends about itself; none of it may appear on the page.
CLIENT_HEADERS = [("X-Forwarded-For", "198.51.100.77"), ("User-Agent", "probe-agent-7f3a"),
                  ("Cookie", "session=secret-cookie-9d2")]
WINDOW = (1000, 1700)
NOWHERE = "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"  # in no range


def header_rows(path):
    """(IPv4 rows, IPv6 rows) as the file's header holds them."""
    with open(path, "rb") as f:
        header = f.read(64)
    return struct.unpack_from("<I", header, 5)[0], struct.unpack_from("<I", header, 13)[0]


def utc_text(seconds):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(int(seconds)))


def chromium(url, *options):
    """Runs Debian's headless chromium on url with options: its standard output. The profile
    is new and empty, and nothing reaches out beyond the page."""
    profile = tempfile.mkdtemp(prefix="orvane-chromium-")
    try:
        command = ["chromium", "--headless", "--disable-gpu", "--disable-quic",
                   "--no-first-run", "--disable-background-networking",
                   "--disable-component-update", "--disable-sync",
                   "--user-data-dir=" + profile]
        if os.geteuid() == 0:
            command.append("--no-sandbox")  # the sandbox refuses to run as root
        env = dict(os.environ, HOME=profile, XDG_CONFIG_HOME=profile, XDG_CACHE_HOME=profile)
        env.pop("LD_PRELOAD", None)
        r = subprocess.run(command + list(options) + [url], capture_output=True, text=True,
                           timeout=120, env=env, cwd=profile)
        if r.returncode != 0:
            raise AssertionError("chromium failed (%d): %s" % (r.returncode, r.stderr[-2000:]))
        return r.stdout
    finally:
        shutil.rmtree(profile, ignore_errors=True)


def curl(url, headers=(), method="GET"):
    """The page as curl fetches it: a Response."""
    command = ["curl", "--silent", "--show-error", "--noproxy", "*", "--include",
               "--max-time", "30"]
    for name, value in headers:
        command += ["--header", "%s: %s" % (name, value)]
    if method == "HEAD":
        command.append("--head")
    elif method != "GET":
        command += ["--request", method]
    out = subprocess.run(command + [url], capture_output=True, check=True, timeout=60).stdout
    head, _, body = out.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    fields = dict(line.split(": ", 1) for line in lines[1:])
    return h.Response(int(lines[0].split()[1]), fields, body)


class StatusPageTests(server_case.ServerTestCase):

    @classmethod
    def setUpClass(cls):
        root = cls.make_root()
        cls.full = h.write_database(root.file("full.bin"), 26, RANGES)
        cls.ipv4 = h.write_database(root.file("ipv4.bin"), 5, IPV4_RANGES)
        os.makedirs(root.file("odd dir"), mode=0o755)
        cls.odd = h.write_database(root.file('odd dir/a <b> & "c".bin'), 1, IPV4_RANGES)
        root.write("htdocs/ok.txt", "ok\n")
        root.write("htdocs/ht/.htaccess", "SetHandler orvane-status\n")

        def on(db, extra=""):
            return '  OrvaneEnable On\n  OrvaneDBFile "%s"\n%s' % (db.replace('"', '\\"'), extra)

        body = (
            # The page is served by a host without the module, so reading it counts nothing.
            server_case.vhost("status", '  <Location "/orvane-status">\n'
                                "    SetHandler orvane-status\n    Require local\n"
                                "  </Location>\n"
                                '  <Directory "{root}/htdocs/ht">\n'
                                "    AllowOverride FileInfo\n  </Directory>\n")
            + server_case.vhost("a", on(cls.full))
            + server_case.vhost("b", on(cls.full))
            + server_case.vhost("count", on(cls.ipv4, "  OrvaneDetectProxy On\n"))
            + server_case.vhost("count6", on(cls.full, "  OrvaneDetectProxy On\n"))
            + server_case.vhost("odd", on(cls.odd))
            # Opened, then turned off: not a database of the configuration.
            + server_case.vhost("off", on(cls.full, "  OrvaneEnable Off\n"))
        )
        cls.start_server(root, body)

    def page(self, query="", headers=(), method="GET"):
        return curl("http://127.0.0.1:%d/orvane-status%s" % (self.root.port, query),
                    [("Host", "status.test")] + list(headers), method)

    def document(self):
        r = self.page("?json")
        self.assertEqual(r.status, 200)
        self.assertEqual(r.headers["Content-Type"], "application/json")
        return json.loads(r.body.decode("utf-8"))

    def test_the_version_is_that_of_the_tools(self):
        # One version for the module and the tools: the page's three forms, and Apache's
        # start-up line, which carries the server's description.
        tool = subprocess.run([os.environ["ORVANE_LOOKUP_TOOL"], "--version"],
                              capture_output=True, text=True, check=True).stdout
        version = re.fullmatch(r"orvane-lookup (\d+\.\d+\.\d+)\n", tool).group(1)
        self.assertEqual(self.document()["version"], version)
        self.assertEqual(next(iter(self.document())), "version")
        self.assertIn('\norvane_build_info{version="%s"} 1\n' % version, self.metrics())
        self.assertIn("<p class=\"note\">mod_orvane %s. Generated " % version,
                      self.page().body.decode())
        log = h.Httpd._read(self.server.error_log)
        self.assertRegex(log, r"AH00(489|163): Apache/\S+ \([^)]*\) Orvane/%s configured -- "
                              r"resuming normal operations" % re.escape(version))

    def test_json_describes_each_database(self):
        databases = {d["path"]: d for d in self.document()["databases"]}
        self.assertEqual(set(databases), {self.full, self.ipv4, self.odd})
        for path, db_type, servers in [(self.full, 26, ["a.test", "b.test", "count6.test"]),
                                       (self.ipv4, 5, ["count.test"]),
                                       (self.odd, 1, ["odd.test"])]:
            with self.subTest(path=path):
                d = databases[path]
                ipv4_rows, ipv6_rows = header_rows(path)
                st = os.stat(path)
                self.assertEqual(
                    {k: d[k] for k in ("type", "ipv4_rows", "ipv6_rows", "file_size",
                                       "modified", "access_mode", "servers_sharing_image",
                                       "servers")},
                    dict(type=db_type, ipv4_rows=ipv4_rows, ipv6_rows=ipv6_rows,
                         file_size=st.st_size, modified=utc_text(st.st_mtime),
                         access_mode="MemoryCache", servers_sharing_image=len(servers),
                         servers=servers))
                self.assertRegex(d["loaded"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
                self.assertGreaterEqual(d["load_seconds"], 0)
        self.assertGreater(databases[self.full]["ipv6_rows"], 0)
        self.assertEqual(databases[self.ipv4]["ipv6_rows"], 0)

    def test_counters_count_every_outcome_over_all_processes(self):
        requests = [  # host, address, outcome
            ("count", "1.2.3.4", "found"), ("count6", "2001:db8::1", "found"),
            ("count", "5.5.5.5", "found"),  # a row filling the gap between ranges
            ("count6", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "not_found"),
            ("count6", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "not_found"),
            ("count", "not-an-address", "invalid_addresses"),
            ("count6", "1.2.3.4, 127.0.0.1", "invalid_addresses"),
            ("count", "2001:db8::1", "error_results"),  # IPv6 in a file without IPv6 rows
        ]
        names = ["lookups", "found", "not_found", "invalid_addresses", "error_results"]
        before = self.document()["counters"]
        # Under prefork the requests spread over several children; the page sums them all.
        for host, address, _ in requests:
            r = self.server.request("/ok.txt", host=host + ".test",
                                    headers=[("X-Forwarded-For", address)])
            self.assertEqual(r.status, 200)
        after = self.document()["counters"]
        want = {n: sum(1 for _, _, outcome in requests if outcome == n) for n in names}
        want["lookups"] = len(requests)
        self.assertEqual({n: after[n] - before[n] for n in names}, want)
        self.assertEqual(after["counted_in"], "all processes of the server since its last start")
        self.assertGreater(after["mean_lookup_seconds"], 0)

    def metrics(self, query="?metrics"):
        r = self.page(query)
        self.assertEqual(r.status, 200)
        self.assertEqual(r.headers["Content-Type"], "text/plain; version=0.0.4; charset=utf-8")
        self.assertEqual(r.headers["Cache-Control"], "no-store")
        return r.body.decode("utf-8")

    def test_metrics_parse_and_agree_with_the_json(self):
        for host, address in (("count", "1.2.3.4"), ("count", "x"), ("count6", "2001:db8::1"),
                              ("count", "2001:db8::1"), ("count6", NOWHERE)):
            self.server.request("/ok.txt", host=host + ".test",
                                headers=[("X-Forwarded-For", address)])
        # The same moment in both: no lookup between the two documents.
        for _ in range(10):
            before, text, after = self.document(), self.metrics(), self.document()
            if before == after:
                break
        self.assertEqual(before, after)
        types, samples = {}, {}
        for family in text_string_to_metric_families(text):
            self.assertTrue(family.documentation, family.name)  # a HELP line
            types[family.name] = family.type                  # "unknown" without TYPE
            for s in family.samples:
                key = (s.name, tuple(sorted(s.labels.items())))
                self.assertNotIn(key, samples)                 # each series once
                samples[key] = s.value
        # Every name as the format allows, with one HELP and one TYPE line each.
        for line in text.splitlines():
            self.assertRegex(line, r"^(# (HELP|TYPE) )?[a-zA-Z_:][a-zA-Z0-9_:]*[ {]")
        for kind in ("HELP", "TYPE"):
            named = re.findall(r"^# %s (\S+)" % kind, text, re.MULTILINE)
            self.assertEqual(len(named), len(set(named)), kind)
        self.assertEqual({t for t in types.values()} - {"counter", "gauge"}, set())
        self.assertEqual(types["orvane_lookups"], "counter")

        def value(name, **labels):
            return samples[(name, tuple(sorted(labels.items())))]

        counters = after["counters"]
        for outcome, member in (("found", "found"), ("not_found", "not_found"),
                                ("invalid_address", "invalid_addresses"),
                                ("error_result", "error_results")):
            self.assertEqual(value("orvane_lookups_total", outcome=outcome), counters[member])
        self.assertEqual(sum(v for (n, _), v in samples.items() if n == "orvane_lookups_total"),
                         counters["lookups"])
        self.assertGreater(counters["lookups"], 0)
        self.assertTrue(math.isclose(value("orvane_lookup_seconds_total") / counters["lookups"],
                                     counters["mean_lookup_seconds"], rel_tol=1e-6, abs_tol=2e-9))
        self.assertEqual(value("orvane_counters_shared"), 1)
        databases = after["databases"]
        self.assertEqual(len([k for k in samples if k[0] == "orvane_database_info"]),
                         len(databases))
        for d in databases:
            path = d["path"]  # the odd one's quote, angle brackets and ampersand pass escaped
            with self.subTest(path=path):
                self.assertEqual(value("orvane_database_info", path=path, type=str(d["type"]),
                                       access_mode=d["access_mode"]), 1)
                self.assertEqual(value("orvane_database_rows", path=path, family="ipv4"),
                                 d["ipv4_rows"])
                self.assertEqual(value("orvane_database_rows", path=path, family="ipv6"),
                                 d["ipv6_rows"])
                self.assertEqual(value("orvane_database_file_size_bytes", path=path),
                                 d["file_size"])
                modified = value("orvane_database_modified_timestamp_seconds", path=path)
                self.assertEqual(utc_text(modified), d["modified"])
                self.assertEqual(int(modified), int(os.stat(path).st_mtime))
                self.assertEqual(utc_text(value("orvane_database_loaded_timestamp_seconds",
                                                path=path)), d["loaded"])
                self.assertEqual(value("orvane_database_load_duration_seconds", path=path),
                                 d["load_seconds"])
                self.assertEqual(value("orvane_database_servers", path=path),
                                 d["servers_sharing_image"])
        # The parameter as a scraper's configuration sends it, among others.
        self.assertEqual(self.metrics("?x=1&metrics=").split("\n")[0], text.split("\n")[0])
        r = self.page("?metrics", method="HEAD")
        self.assertEqual((r.status, r.body), (200, b""))

    def test_html_page_and_requests_it_refuses(self):
        r = self.page(headers=CLIENT_HEADERS)
        self.assertEqual(r.status, 200)
        self.assertEqual(r.headers["Content-Type"], "text/html; charset=utf-8")
        self.assertEqual(r.headers["Cache-Control"], "no-store")
        text = r.body.decode("utf-8")
        self.assertTrue(text.startswith("<!DOCTYPE html>"))
        for path in (self.full, self.ipv4, html.escape(self.odd)):
            self.assertIn(path, text)
        self.assertNotIn("<b>", text)
        cases = [  # query, method, status, content type
            ("?a=1&json", "GET", 200, "application/json"),
            ("?json=1", "GET", 200, "application/json"),
            ("?jsonp", "GET", 200, "text/html; charset=utf-8"),
            ("?metricsx", "GET", 200, "text/html; charset=utf-8"),
            ("", "HEAD", 200, "text/html; charset=utf-8"),
            ("", "POST", 405, None),
            ("", "PUT", 405, None),
            ("", "OPTIONS", 200, None),
            ("", "DELETE", 405, None),
            ("", "PROPFIND", 405, None),
        ]
        for query, method, status, content_type in cases:
            with self.subTest(query=query, method=method):
                r = self.page(query, method=method)
                self.assertEqual(r.status, status)
                if content_type:
                    self.assertEqual(r.headers["Content-Type"], content_type)
                if method == "HEAD":
                    self.assertEqual(r.body, b"")
                if status == 405 or method == "OPTIONS":
                    # What the page answers, with what Apache adds (TRACE), in any order.
                    allowed = {m.strip() for m in r.headers["Allow"].split(",")}
                    self.assertEqual(allowed - {"TRACE"}, {"GET", "HEAD", "OPTIONS"},
                                     r.headers["Allow"])
                if method == "OPTIONS":
                    self.assertEqual(r.body, b"")

    def test_htaccess_may_set_the_handler_as_for_server_status(self):
        # As with mod_status, SetHandler in a .htaccess file under AllowOverride FileInfo
        # serves the page, every host's databases included.
        r = curl("http://127.0.0.1:%d/ht/" % self.root.port, [("Host", "status.test")])
        self.assertEqual(r.status, 200)
        self.assertIn(self.full, r.body.decode("utf-8"))
        self.assertEqual(r.headers["Cache-Control"], "no-store")

    def test_nothing_about_the_client(self):
        for query in ("", "?json", "?metrics"):
            with self.subTest(query=query):
                body = self.page(query, headers=CLIENT_HEADERS).body.decode("utf-8")
                for _, value in CLIENT_HEADERS:
                    self.assertNotIn(value, body)
                self.assertNotIn("secret-cookie", body)

    def test_chromium_renders_the_page(self):
        # Some lookups first, so that the picture shows counters at work.
        for address in ("1.2.3.4", "127.0.0.1", "2001:db8::1", "not-an-address"):
            self.server.request("/ok.txt", host="count.test",
                                headers=[("X-Forwarded-For", address)])
        url = "http://127.0.0.1:%d/orvane-status" % self.root.port
        folder = tempfile.mkdtemp(prefix="orvane-shot-")
        self.addCleanup(shutil.rmtree, folder, True)
        png = os.path.join(folder, "status-page.png")
        # The status host is the first one, so it answers requests for 127.0.0.1 too.
        chromium(url, "--screenshot=" + png, "--window-size=%d,%d" % WINDOW,
                 "--hide-scrollbars")
        with open(png, "rb") as f:
            image = f.read()
        self.assertEqual(image[:8], b"\x89PNG\r\n\x1a\n")
        self.assertEqual(struct.unpack(">II", image[16:24]), WINDOW)
        self.assertGreater(len(image), 10000)
        dump = chromium(url, "--dump-dom")
        self.assertIn(self.full, dump)
        self.assertIn("<h1>mod_orvane status</h1>", dump)
        target = os.environ.get("ORVANE_STATUS_SCREENSHOT")
        if target:
            shutil.copyfile(png, target)


class RestartTests(server_case.ServerTestCase):

    @classmethod
    def setUpClass(cls):
        root = cls.make_root()
        db = h.write_database(root.file("full.bin"), 26, RANGES)
        root.write("htdocs/ok.txt", "ok\n")
        cls.start_server(root, (
            server_case.vhost("status", '  <Location "/orvane-status">\n'
                                "    SetHandler orvane-status\n  </Location>\n")
            + server_case.vhost("count", "  OrvaneEnable On\n  OrvaneDBFile %s\n" % db)))

    def counters(self):
        r = self.server.request("/orvane-status?json", host="status.test")
        self.assertEqual(r.status, 200)
        return json.loads(r.body)["counters"]

    def test_a_graceful_restart_starts_the_counters_anew(self):
        for _ in range(3):
            self.server.request("/ok.txt", host="count.test")
        self.assertEqual(self.counters()["lookups"], 3)
        self.server.graceful()
        # A child of the old generation may still answer one request before it leaves.
        deadline = time.monotonic() + 20
        while self.counters()["lookups"] != 0 and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(self.counters()["lookups"], 0)
        self.server.request("/ok.txt", host="count.test")
        self.assertEqual(self.counters()["lookups"], 1)


if __name__ == "__main__":
    unittest.main()

"""What mod_orvane leaves in a request's tables, entry by entry (tests/apache/table_probe.cpp
shows duplicates and order): every database type against orvane-lookup's answer
(Orvane_lookup_all) for the same address, variables that another module set earlier, and
OrvaneVariables."""

import json
import os
import random
import subprocess
import unittest

import orvane_httpd as h
from server_case import ServerTestCase, enabled, vhost, xff

LOOKUP_TOOL = os.environ.get("ORVANE_LOOKUP_TOOL", "")
PROBE_MODULE = os.environ.get("ORVANE_PROBE_MODULE", "")

NOWHERE = "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"  # in no range: the writer fills gaps
# Found in each family, mapped and 6to4 forms, the edges of a range, a gap the writer
# filled, no range, no address.
ADDRESSES = ["1.0.0.0", "1.0.0.255", "1.0.7.9", "1.0.255.255", "2001:db8::9",
             "2001:db8:ffff::1", NOWHERE, "::ffff:1.0.0.8", "2002:100:1::1", "200.1.2.3",
             "fe80::1", "localhost", "1.0.0.1, 1.0.0.2", ""]


# country_short, ORVANE_CONTINENT_CODE: a country of each continent, Antarctica, a country
# CLDR places in Western Asia, a code of no country (the legacy Anonymous Proxy and European
# Union codes, the gap's "-", unassigned), a deprecated code CLDR still places.
CONTINENTS = [("AU", "OC"), ("TR", "AS"), ("AQ", "AN"), ("US", "NA"), ("BR", "SA"),
              ("DE", "EU"), ("NG", "AF"), ("PM", "NA"), ("A1", "-"), ("EU", "-"), ("-", "-"),
              ("ZZ", "-"), ("YU", "EU"), ("de", "-")]


def row_values(db_type, rng, odd):
    values = {}
    for column in h.type_columns(db_type):
        if column in ("latitude", "longitude"):
            values[column] = "%.4f" % rng.uniform(-90, 90)
        elif column == "elevation":
            values[column] = "%.1f" % rng.uniform(-400, 8000)
        elif column == "country_short":
            values[column] = rng.choice(["AU", "DE", "-", "CH"])
        else:
            values[column] = "%s %d" % (column, rng.randrange(1000))
    if odd:  # texts as long as the format holds, and beyond ASCII
        values["country_long"] = "Z" * 252
        for column in ("city", "as", "region"):
            if column in values:
                values[column] = "Zürich – Genève"
    return values


def probe_entries(body):
    """(environment, notes) as lists of (name, value) of the ORVANE_ entries, in order."""
    tables = {"env": [], "notes": []}
    for line in body.decode("utf-8").splitlines():
        table, name, value = line.split("\t", 2)
        if name.upper().startswith("ORVANE_"):
            tables[table].append((name, value))
    return tables["env"], tables["notes"]


class PublishingTests(ServerTestCase):

    @classmethod
    def setUpClass(cls):
        root = cls.make_root()
        rng = random.Random(10)
        cls.files = {}
        body = 'LoadModule table_probe_module "%s"\n' % PROBE_MODULE
        body += '<Location "/probe">\n  SetHandler table-probe\n</Location>\n'
        proxy = "  OrvaneDetectProxy On\n"
        for db_type in range(1, 27):
            ranges = [("1.0.0.0", "1.0.0.255", row_values(db_type, rng, False)),
                      ("1.0.1.0", "1.0.255.255", row_values(db_type, rng, True)),
                      ("2001:db8::", "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff",
                       row_values(db_type, rng, False))]
            path = h.write_database(root.file("t%d.bin" % db_type), db_type, ranges)
            cls.files[db_type] = path
            body += vhost("type%d" % db_type, enabled(path, proxy))
        full = cls.files[26]
        body += vhost("country", enabled(full, proxy + "  OrvaneVariables ORVANE_COUNTRY_SHORT"
                                         " ORVANE_COUNTRY_LONG\n"))
        # The later line wins; the order of the names does not change the publishing order.
        body += vhost("some", enabled(full, proxy + "  OrvaneVariables ORVANE_CITY\n"
                                      "  OrvaneVariables ORVANE_AS ORVANE_ELEVATION ORVANE_IP"
                                      " ORVANE_AS\n  OrvaneSetMode NOTES\n"))
        body += vhost("address", enabled(full, proxy + "  OrvaneVariables ORVANE_IP\n"))
        # Names of the user's own, the range, and a rule that reads both.
        body += vhost("renamed", enabled(full, proxy + "  OrvaneVariables MM_NETWORK=ORVANE_NETWORK"
                                         " ORVANE_CITY MM_COUNTRY_CODE=ORVANE_COUNTRY_SHORT"
                                         " ORVANE_IP\n"
                                         "  SetEnvIf MM_NETWORK ^1\\.0\\.0\\.0/24$ MM_FIRST=1\n"))
        # The continent, alone (it needs the country, which is not published then) and with
        # the country under another module's names.
        path = h.write_database(root.file("continents.bin"), 1, [
            ("10.0.%d.0" % i, "10.0.%d.255" % i, {"country_short": code})
            for i, (code, _) in enumerate(CONTINENTS)])
        body += vhost("continent", enabled(path, proxy + "  OrvaneVariables"
                                           " ORVANE_CONTINENT_CODE\n"))
        body += vhost("geoip", enabled(path, proxy + "  OrvaneVariables"
                                       " GEOIP_CONTINENT_CODE=ORVANE_CONTINENT_CODE"
                                       " GEOIP_COUNTRY_CODE=ORVANE_COUNTRY_SHORT\n"))
        cls.files["continents"] = path
        cls.start_server(root, body)

    def probe(self, host, headers=()):
        r = self.server.request("/probe", host=host + ".test", headers=headers)
        self.assertEqual(r.status, 200, r.body)
        return probe_entries(r.body)

    def lookup_all(self, db_type, addresses):
        out = subprocess.run([LOOKUP_TOOL, "--mode", "memory", "--json", self.files[db_type]]
                             + addresses, capture_output=True, text=True).stdout
        return [json.loads(line) for line in out.splitlines()]

    def test_every_type_publishes_what_lookup_all_answers(self):
        for db_type in range(1, 27):
            answers = self.lookup_all(db_type, ADDRESSES)
            self.assertEqual(len(answers), len(ADDRESSES))
            for address, answer in zip(ADDRESSES, answers):
                with self.subTest(type=db_type, address=address):
                    env, notes = self.probe("type%d" % db_type, xff(address))
                    want = [] if answer.get("found") is False else [
                        (name, answer[name]) for name in h.NAMES]
                    self.assertEqual(env, want)
                    self.assertEqual(notes, want)

    def test_variables_set_earlier_stand_once(self):
        preset = ("ORVANE_COUNTRY_SHORT=XX;orvane_city=lower;ORVANE_AS=old;"
                  "ORVANE_CITYX=kept;ORVANE_=kept")
        want = dict(self.lookup_all(26, ["1.0.0.7"])[0])
        mine = [(n, want[n]) for n in h.NAMES]
        kept = [("ORVANE_CITYX", "kept"), ("ORVANE_", "kept")] * 2
        cases = [  # host, address, expected ORVANE_ entries in each table published into
            ("type26", "1.0.0.7", kept + mine),
            # Only the two country variables are replaced; the others stay as they were set.
            ("country", "1.0.0.7",
             [("orvane_city", "lower"), ("ORVANE_AS", "old")] * 2 + kept + mine[1:3]),
            # Nothing is published, nothing is removed.
            ("type26", NOWHERE,
             [("ORVANE_COUNTRY_SHORT", "XX"), ("orvane_city", "lower"), ("ORVANE_AS", "old")]
             * 2 + kept),
        ]
        for host, address, entries in cases:
            with self.subTest(host=host, address=address):
                env, notes = self.probe(host, xff(address) + [("X-Preset", preset)])
                self.assertEqual(sorted(env), sorted(entries))
                self.assertEqual(sorted(notes), sorted(entries))
                # Ours come last, in publishing order.
                ours = [e for e in entries if e in mine]
                self.assertEqual(env[len(env) - len(ours):], ours)

    def test_orvane_variables_choose_what_is_published(self):
        for address in ("1.0.0.7", "2001:db8::1", "localhost"):
            want = self.lookup_all(26, [address])[0]
            cases = [  # host, names in the environment, names in the notes
                ("country", ["ORVANE_COUNTRY_SHORT", "ORVANE_COUNTRY_LONG"],
                 ["ORVANE_COUNTRY_SHORT", "ORVANE_COUNTRY_LONG"]),
                ("some", [], ["ORVANE_IP", "ORVANE_ELEVATION", "ORVANE_AS"]),
                ("address", ["ORVANE_IP"], ["ORVANE_IP"]),
            ]
            for host, in_env, in_notes in cases:
                with self.subTest(host=host, address=address):
                    env, notes = self.probe(host, xff(address))
                    self.assertEqual(env, [(n, want[n]) for n in in_env])
                    self.assertEqual(notes, [(n, want[n]) for n in in_notes])
        # An address in no range publishes nothing, even "ORVANE_IP".
        self.assertEqual(self.probe("address", xff(NOWHERE)), ([], []))

    def probe_named(self, host, names, headers=()):
        """(environment, notes) as lists of (name, value) of the entries whose upper-case name
        is in names."""
        r = self.server.request("/probe", host=host + ".test", headers=headers)
        self.assertEqual(r.status, 200, r.body)
        tables = {"env": [], "notes": []}
        for line in r.body.decode("utf-8").splitlines():
            table, name, value = line.split("\t", 2)
            if name.upper() in names:
                tables[table].append((name, value))
        return tables["env"], tables["notes"]

    def test_own_names_and_the_network(self):
        cases = [  # address, ORVANE_NETWORK: first and last of each range, both families,
                   # the forms looked up as IPv4, gap rows, an error result
            ("1.0.0.0", "1.0.0.0/24"), ("1.0.0.255", "1.0.0.0/24"),
            ("1.0.1.0", "1.0.1.0-1.0.255.255"), ("1.0.255.255", "1.0.1.0-1.0.255.255"),
            ("::ffff:1.0.0.8", "1.0.0.0/24"), ("::ffff:1.0.2.3", "1.0.1.0-1.0.255.255"),
            ("2002:100:1::1", "1.0.0.0/24"),
            ("2001:db8::", "2001:db8::/32"),
            ("2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", "2001:db8::/32"),
            ("0.255.255.255", "0.0.0.0/8"), ("255.255.255.255", "1.1.0.0-255.255.255.255"),
            ("fe80::1", "2001:db9::-ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe"),
            ("localhost", "INVALID IP ADDRESS"),
        ]
        names = {"ORVANE_IP", "MM_COUNTRY_CODE", "ORVANE_CITY", "MM_NETWORK", "MM_FIRST",
                 "ORVANE_COUNTRY_SHORT", "ORVANE_NETWORK"}
        answers = self.lookup_all(26, [address for address, _ in cases])
        for (address, network), answer in zip(cases, answers):
            with self.subTest(address=address):
                self.assertEqual(answer["ORVANE_NETWORK"], network)  # orvane-lookup --json
                want = [("ORVANE_IP", address),
                        ("MM_COUNTRY_CODE", answer["ORVANE_COUNTRY_SHORT"]),
                        ("ORVANE_CITY", answer["ORVANE_CITY"]), ("MM_NETWORK", network)]
                env, notes = self.probe_named("renamed", names, xff(address))
                # SetEnvIf sees the variable under its new name.
                first = [("MM_FIRST", "1")] if network == "1.0.0.0/24" else []
                self.assertEqual(env, want + first)
                self.assertEqual(notes, want)
                # By default the range is not published.
                env, notes = self.probe_named("type26", names, xff(address))
                self.assertEqual([n for n, _ in env], ["ORVANE_IP", "ORVANE_COUNTRY_SHORT",
                                                       "ORVANE_CITY"])
        self.assertEqual(self.probe_named("renamed", names, xff(NOWHERE)), ([], []))

    def test_the_continent_of_the_country(self):
        names = {"ORVANE_CONTINENT_CODE", "ORVANE_COUNTRY_SHORT", "GEOIP_CONTINENT_CODE",
                 "GEOIP_COUNTRY_CODE", "ORVANE_IP"}
        cases = [("10.0.%d.1" % i, code, continent)
                 for i, (code, continent) in enumerate(CONTINENTS)]
        cases += [("10.0.%d.1" % len(CONTINENTS), "-", "-"),  # the gap row after them
                  ("localhost", "INVALID IP ADDRESS", "INVALID IP ADDRESS"),
                  ("2001:db8::1", "IPV6 ADDRESS MISSING IN IPV4 BIN",
                   "IPV6 ADDRESS MISSING IN IPV4 BIN")]
        answers = self.lookup_all("continents", [address for address, _, _ in cases])
        for (address, code, continent), answer in zip(cases, answers):
            with self.subTest(address=address, country=code):
                self.assertEqual(answer["ORVANE_COUNTRY_SHORT"], code)
                self.assertEqual(answer["ORVANE_CONTINENT_CODE"], continent)
                want = [("ORVANE_CONTINENT_CODE", continent)]
                self.assertEqual(self.probe_named("continent", names, xff(address)),
                                 (want, want))
                want = [("GEOIP_COUNTRY_CODE", code), ("GEOIP_CONTINENT_CODE", continent)]
                self.assertEqual(self.probe_named("geoip", names, xff(address)), (want, want))
        # Not published unless named.
        env, _ = self.probe_named("type26", names, xff("1.0.0.7"))
        self.assertEqual([n for n, _ in env], ["ORVANE_IP", "ORVANE_COUNTRY_SHORT"])

    def test_own_names_set_earlier_stand_once(self):
        names = {"MM_COUNTRY_CODE", "MM_NETWORK", "ORVANE_COUNTRY_SHORT", "ORVANE_CITY"}
        preset = "MM_COUNTRY_CODE=XX;mm_network=old;ORVANE_COUNTRY_SHORT=kept;orvane_city=old"
        answer = self.lookup_all(26, ["1.0.0.7"])[0]
        env, notes = self.probe_named("renamed", names, xff("1.0.0.7") + [("X-Preset", preset)])
        # The names this host publishes are replaced, whatever their case; the old name of a
        # renamed variable is not this host's and stays.
        want = [("ORVANE_COUNTRY_SHORT", "kept")] * 2 + [
            ("MM_COUNTRY_CODE", answer["ORVANE_COUNTRY_SHORT"]),
            ("ORVANE_CITY", answer["ORVANE_CITY"]), ("MM_NETWORK", "1.0.0.0/24")]
        self.assertEqual(env, want)
        self.assertEqual(notes, want)


if __name__ == "__main__":
    unittest.main()

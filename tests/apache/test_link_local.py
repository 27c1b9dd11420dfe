"""A client at a link-local address in a real Apache: the connection's address then carries
the zone of the socket ("fe80::1%lo"), which the lookup looks past. The test runs in a network
namespace of its own, where fe80::1 can be given to the loopback interface without touching
the machine's; where no namespace can be made (no privileges, no ip command) it is skipped."""

import ctypes
import os
import shutil
import subprocess
import unittest

import orvane_httpd as h
import server_case

CLONE_NEWNET = 0x40000000
LINK_LOCAL = "fe80::1"

RANGES = [
    ("127.0.0.0", "127.255.255.255", dict(country_short="US", asn="64503")),
    ("fe80::", "febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff", dict(country_short="LL", asn="64510")),
]


def enter_own_network():
    """Moves this process into a new network namespace with lo up and fe80::1 on it; the
    reason why not, or None."""
    if shutil.which("ip") is None:
        return "no ip command"
    libc = ctypes.CDLL("libc.so.6", use_errno=True)
    if libc.unshare(CLONE_NEWNET) != 0:
        return "no network namespace: %s" % os.strerror(ctypes.get_errno())
    for command in (["ip", "link", "set", "lo", "up"],
                    ["ip", "addr", "add", LINK_LOCAL + "/64", "dev", "lo", "nodad"]):
        r = subprocess.run(command, capture_output=True, text=True)
        if r.returncode != 0:
            return "%s: %s" % (" ".join(command), r.stderr.strip())
    return None


def setUpModule():
    why = enter_own_network()
    if why is not None:
        raise unittest.SkipTest(why)


class LinkLocalClientTests(server_case.ServerTestCase):

    @classmethod
    def setUpClass(cls):
        root = cls.make_root()
        db = h.write_database(root.file("ll.bin"), 26, RANGES)
        for name in ("ll", "not-ll"):
            root.write("htdocs/%s/ok.txt" % name, "ok\n")
        body = (
            "Listen [%s%%lo]:{port2}\n" % LINK_LOCAL
            + server_case.enabled(db)
            + '<Location "/ll/">\n  Require orvane-country LL\n</Location>\n'
            '<Location "/not-ll/">\n  <RequireAll>\n    Require all granted\n'
            "    Require not orvane-country LL\n  </RequireAll>\n</Location>\n"
        )
        cls.start_server(root, body)

    def request(self, path, headers=()):
        return h.http_request(LINK_LOCAL + "%lo", self.root.port2, path,
                              host="[%s]" % LINK_LOCAL, headers=headers)

    def test_the_connection_address_is_looked_up_without_its_zone(self):
        r = self.request("/dump.lua")
        self.assertEqual(r.status, 200, r.body[:200])
        env, notes = r.tables()
        for table in (env, notes):
            self.assertEqual(table.get("ORVANE_IP"), LINK_LOCAL)
            self.assertEqual(table.get("ORVANE_COUNTRY_SHORT"), "LL")
            self.assertEqual(table.get("ORVANE_ASN"), "64510")

    def test_access_rules_see_the_link_local_row(self):
        self.assertEqual(self.request("/ll/ok.txt").status, 200)
        self.assertEqual(self.request("/not-ll/ok.txt").status, 403)
        # From 127.0.0.1 the rules answer the other way round.
        self.assertEqual(self.server.request("/ll/ok.txt").status, 403)
        self.assertEqual(self.server.request("/not-ll/ok.txt").status, 200)
        self.expected_log.append(r"AH01630: client denied by server configuration")


if __name__ == "__main__":
    unittest.main()

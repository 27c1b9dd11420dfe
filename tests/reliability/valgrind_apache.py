#!/usr/bin/env python3
"""Valgrind memcheck over Debian's apache2 with mod_orvane:

1. `apache2 -X` (one process) serving a few hundred requests of every kind: found (IPv4,
   IPv6, IPv4 written as IPv6), not found, invalid texts (a list, a name, empty, 8 KiB),
   IPv6 in an IPv4-only file, proxy detection off, a host left untouched, and each
   OrvaneSetMode. Stopped with SIGTERM.
2. `apache2 -t` on configurations the module refuses (missing file, foreign file), so the
   refusal paths are checked as well.

Leaks and errors are sorted by whether a frame of their stack is in mod_orvane.so (the
module and the engine linked into it). Exit status 1 when the module has a definite leak or
any memory error. Paths from the environment that CTest sets
(tests/reliability/CMakeLists.txt): ORVANE_MODULE_FILE, ORVANE_BUILD_TOOL.
"""

import glob
import http.client
import os
import re
import signal
import socket
import subprocess
import sys
import time

import orvane_httpd as h  # tests/harness, on PYTHONPATH
import server_case
from server_case import vhost

SUPPRESSIONS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "valgrind-httpd.supp")
ROUNDS = int(os.environ.get("VALGRIND_ROUNDS", "20"))

PLACE = dict(country_short="AU", country_long="Australia", region="New South Wales",
             city="Sydney", latitude=-33.8688, longitude=151.2093, elevation="58")
RANGES4 = [("1.2.3.0", "1.2.3.255", PLACE), ("127.0.0.0", "127.255.255.255", PLACE)]
RANGES6 = [("2001:db8::", "2001:db8::ffff", PLACE)]


def enabled(db, extra=""):
    return server_case.enabled(db, "  OrvaneDetectProxy On\n" + extra)


def server_body(dual, ipv4_only):
    echo = "".join('  Header always set X-%s "%%{%s}e"\n' % (n, n) for n in h.NAMES[:4])
    return ("LoadModule headers_module %s/mod_headers.so\n" % h.MODULES
            + vhost("untouched", "")
            + vhost("all", enabled(dual, "  OrvaneSetMode ALL\n"))
            + vhost("env", enabled(dual, "  OrvaneSetMode ENV\n"))
            + vhost("notes", enabled(dual, "  OrvaneSetMode NOTES\n"))
            + vhost("ipv4only", enabled(ipv4_only))
            + vhost("noproxy", enabled(dual, "  OrvaneDetectProxy Off\n"))
            + '<Location "/">\n' + echo + "</Location>\n")


NONE = "(null)"  # what mod_headers writes for a variable nobody set
# host, X-Forwarded-For (None: no header), ORVANE_COUNTRY_SHORT in the environment
REQUESTS = [
    ("all", "1.2.3.4", "AU"), ("env", "1.2.3.4", "AU"), ("notes", "1.2.3.4", NONE),
    ("all", "2001:db8::1", "AU"), ("all", "::ffff:1.2.3.4", "AU"),
    ("all", "2002:102:304::1", "AU"), ("all", "2001::fefd:fcfb", "AU"),
    ("all", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", NONE),  # in no range
    ("all", "9.9.9.9", "-"),  # a gap row the writer filled
    ("all", "1.2.3.4, 5.6.7.8", h.INVALID), ("env", "proxy.example", h.INVALID),
    ("notes", "", NONE), ("all", "", h.INVALID), ("all", "1" * 8000, h.INVALID),
    ("ipv4only", "2001:db8::1", h.IPV6_MISSING), ("ipv4only", "1.2.3.4", "AU"),
    ("noproxy", "2001:db8::1", "AU"),  # the connection's 127.0.0.1
    ("untouched", "1.2.3.4", NONE), ("all", None, "AU"),
]


def request(port, host, forwarded):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    try:
        headers = {"Host": host + ".test"}
        if forwarded is not None:
            headers["X-Forwarded-For"] = forwarded
        connection.request("GET", "/index.txt", headers=headers)
        response = connection.getresponse()
        response.read()
        return response.status, response.getheader("X-ORVANE_COUNTRY_SHORT")
    finally:
        connection.close()


def wait_for_port(port, process, timeout=120):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError("apache2 under valgrind exited with %d" % process.returncode)
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.2)
    raise RuntimeError("apache2 under valgrind did not come up in %ds" % timeout)


def valgrind(log_file, command):
    return ["valgrind", "--tool=memcheck", "--leak-check=full", "--show-leak-kinds=all",
            "--errors-for-leak-kinds=definite", "--num-callers=40", "--track-origins=yes",
            "--trace-children=no", "--suppressions=" + SUPPRESSIONS,
            "--log-file=" + log_file] + command


def serve(root, conf):
    """apache2 -X under valgrind, the requests, then SIGTERM. Returns the requests sent and
    those that did not get 200 with the expected country."""
    process = subprocess.Popen(valgrind(root.file("logs/valgrind-serve.%p.log"),
                                        [h.APACHE, "-X", "-f", conf]),
                               stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT,
                               env=h._server_environment(), start_new_session=True)
    sent = bad = 0
    try:
        wait_for_port(root.port, process)
        for _ in range(ROUNDS):
            for host, forwarded, country in REQUESTS:
                sent += 1
                if request(root.port, host, forwarded) != (200, country):
                    bad += 1
    finally:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=120)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    return sent, bad


def refuse(root, name, body):
    conf = root.config(body)
    subprocess.run(valgrind(root.file("logs/valgrind-refuse-%s.%%p.log" % name),
                            [h.APACHE, "-t", "-f", conf]),
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   env=h._server_environment(), timeout=300, check=False)


RECORD = re.compile(r"^==\d+==(.*)$")


def blocks(log):
    """valgrind's reports as (first line, whole text) pairs: errors and loss records, which
    valgrind separates by empty lines."""
    out, current = [], []
    for line in log.splitlines():
        m = RECORD.match(line)
        content = m.group(1).strip() if m else ""
        if not content:
            if current:
                out.append(current)
                current = []
            continue
        current.append(content)
    if current:
        out.append(current)
    return [(b[0], "\n".join(b)) for b in out]


def analyse(paths):
    figures = dict(module_definite=0, module_possible=0, other_definite=0, other_possible=0,
                   module_errors=0, other_errors=0, reachable=0)
    examples = []
    module_name = os.path.basename(h.MODULE_FILE)
    for path in paths:
        with open(path, errors="replace") as f:
            log = f.read()
        for first, text in blocks(log):
            # With debug information a frame names its source file; without, the object.
            ours = module_name in text or "mod_orvane" in text or "Orvane_" in text
            kind = None
            if "are definitely lost" in first:
                kind = "definite"
            elif "are possibly lost" in first:
                kind = "possible"
            elif "are still reachable" in first or "are indirectly lost" in first:
                figures["reachable"] += 1
                continue
            elif re.match(r"(Invalid|Conditional jump|Use of uninitialised|Syscall param|"
                          r"Mismatched|Source and destination|Argument)", first):
                kind = "errors"
            if kind is None:
                continue
            key = ("module_" if ours else "other_") + kind
            figures[key] += 1
            if ours or kind != "possible":
                examples.append("%s (%s): %s" % (os.path.basename(path), key,
                                                 text[:1500]))
    return figures, examples


def main():
    root = h.Root()
    root.write("htdocs/index.txt", "ok\n")
    dual = h.write_database(root.file("dual.bin"), 5, RANGES4 + RANGES6)
    ipv4_only = h.write_database(root.file("ipv4.bin"), 5, RANGES4)
    foreign = root.write("foreign.bin", "not an Orvane file, only text\n" * 4)
    conf = root.config(server_body(dual, ipv4_only), mpm="prefork")
    started = time.monotonic()
    sent, bad = serve(root, conf)
    refuse(root, "missing", "OrvaneEnable On\nOrvaneDBFile %s/missing.bin\n" % root.path)
    refuse(root, "foreign", "OrvaneEnable On\nOrvaneDBFile %s\n" % foreign)
    serve_logs = sorted(glob.glob(root.file("logs/valgrind-serve.*.log")))
    refuse_logs = sorted(glob.glob(root.file("logs/valgrind-refuse-*.log")))
    serve_figures, serve_examples = analyse(serve_logs)
    refuse_figures, refuse_examples = analyse(refuse_logs)
    keep = os.environ.get("VALGRIND_KEEP_LOGS")
    if keep:
        os.makedirs(keep, exist_ok=True)
        for p in serve_logs + refuse_logs:
            os.replace(p, os.path.join(keep, os.path.basename(p)))
    root.remove()

    print("valgrind: apache2 -X served %d requests (%d kinds x %d rounds, %d not answered as expected) in "
          "%.0fs" % (sent, len(REQUESTS), ROUNDS, bad, time.monotonic() - started))
    for name, f in (("serving", serve_figures), ("refused configurations", refuse_figures)):
        print("valgrind %s: module: definitely lost %d, possibly lost %d, memory errors %d; "
              "httpd/APR/others: definitely lost %d, possibly lost %d, memory errors %d; "
              "still reachable or indirect records %d" % (
                  name, f["module_definite"], f["module_possible"], f["module_errors"],
                  f["other_definite"], f["other_possible"], f["other_errors"],
                  f["reachable"]))
    for line in serve_examples + refuse_examples:
        print("  " + line.replace("\n", "\n    "))
    failed = bad or any(f["module_definite"] or f["module_errors"]
                        for f in (serve_figures, refuse_figures))
    print("valgrind FAILED" if failed else
          "valgrind passed: no definite leak and no memory error from the module")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

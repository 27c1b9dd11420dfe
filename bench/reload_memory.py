#!/usr/bin/env python3
"""OrvaneAutoReload in Debian's apache2 under prefork with 20 children and wrk load: the
proportional set size (PSS) of the server before and after a reload, and how long a reload
takes (the copy and verification in the process that makes the shared copy, the mapping in
the others, and the time from the rename until each child answers from the new file).

    bench/reload_memory.py BUILD [RANGES]     (RANGES IPv4 ranges of type 26, default 200000)

Paths: BUILD/module/mod_orvane.so and BUILD/tools/."""

import ipaddress
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "harness"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "apache"))

CHILDREN = 20


def write_version(path, letter, ranges):
    rng = random.Random(7)
    cuts = sorted(set([0] + rng.sample(range(1, 2 ** 32 - 1), ranges - 1)))
    rows = []
    for i, first in enumerate(cuts):
        last = cuts[i + 1] - 1 if i + 1 < len(cuts) else 2 ** 32 - 1
        word = "%s%07d" % (letter, i)
        rows.append((str(ipaddress.IPv4Address(first)), str(ipaddress.IPv4Address(last)), dict(
            country_short=letter.upper() * 2, country_long="Country " + letter, region="r" + word,
            city="c" + word, isp="isp" + word, domain=word + ".example", zipcode=word[-5:],
            timezone="+01:00", latitude=1.5, longitude=2.5, asn=str(i), district="d" + word,
            **{"as": "as" + word})))
    return h.write_database(path, 26, rows)


def pss(pid):
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            return int(re.search(r"^Pss:\s+(\d+) kB", f.read(), re.M).group(1))
    except OSError:
        return 0


def totals(server):
    parent, children = t.processes(server)
    return pss(parent), sum(pss(c) for c in children), len(children)


def main():
    build = os.path.abspath(sys.argv[1])
    ranges = int(sys.argv[2]) if len(sys.argv) > 2 else 200000
    os.environ["ORVANE_MODULE_FILE"] = os.path.join(build, "module", "mod_orvane.so")
    os.environ["ORVANE_BUILD_TOOL"] = os.path.join(build, "tools", "orvane-build")
    os.environ["ORVANE_LOOKUP_TOOL"] = os.path.join(build, "tools", "orvane-lookup")
    global h, t
    import orvane_httpd as h
    import test_auto_reload as t

    root = h.Root()
    root.write("htdocs/index.txt", "ok\n")
    a = write_version(root.file("a.bin"), "a", ranges)
    b = write_version(root.file("b.bin"), "b", ranges)
    size_mib = os.path.getsize(a) / 2 ** 20
    live = root.file("live.bin")
    shutil.copyfile(a, live)
    body = ("LoadModule headers_module %s/mod_headers.so\n" % h.MODULES
            + "KeepAlive Off\nLogLevel info\n"
            + "ServerLimit %d\nStartServers %d\nMinSpareServers 1\nMaxSpareServers %d\n"
              "MaxRequestWorkers %d\n" % (CHILDREN, CHILDREN, CHILDREN, CHILDREN)
            + "OrvaneAutoReload 1\nOrvaneEnable On\nOrvaneDBFile %s\nOrvaneDetectProxy On\n"
              % live
            + 'LogFormat "%P %{ORVANE_COUNTRY_SHORT}e %{msec}t" answers\n'
            + 'CustomLog "{root}/logs/answers.log" answers\n')
    server = h.Httpd(root, body, mpm="prefork")
    server.start()
    try:
        wrk = subprocess.Popen(
            ["wrk", "-t", "2", "-c", "12", "-d", "3600s", "-s", t.WRK_SCRIPT,
             "http://127.0.0.1:%d/index.txt" % root.port],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        time.sleep(5)
        before = totals(server)
        replaced = time.time()
        t.replace_by_rename(b, live)
        time.sleep(8)
        after = totals(server)
        t.replace_by_rename(a, live)  # and back: the first shared copy goes
        time.sleep(8)
        again = totals(server)
        wrk.send_signal(signal.SIGINT)
        out, _ = wrk.communicate(timeout=60)
    finally:
        server.stop()
    first_new = {}
    with open(root.file("logs/answers.log")) as f:
        for line in f:
            m = re.match(r"(\d+) (.*) \[?(\d+)\]?$", line.strip())
            if m is None:
                raise RuntimeError("unexpected access log line: " + line)
            pid, country, msec = m.groups()
            if country == "BB" and pid not in first_new:
                first_new[pid] = int(msec) / 1000.0 - replaced
    first_new = {p: d for p, d in first_new.items() if d >= 0}
    log = h.Httpd._read(server.error_log)
    loaded = [float(x) for x in re.findall(r"loaded in ([\d.]+) ms", log)][:1]
    mapped = [float(x) for x in re.findall(r"mapped in ([\d.]+) ms", log)][:CHILDREN - 1]
    root.remove()

    delays = sorted(first_new.values())
    print("database: %d ranges of type 26, %.1f MiB" % (ranges, size_mib))
    print("PSS before the reload: parent %d KiB, %d children %d KiB (total %d KiB)" % (
        before[0], before[2], before[1], before[0] + before[1]))
    print("PSS after the reload:  parent %d KiB, %d children %d KiB (total %d KiB)" % (
        after[0], after[2], after[1], after[0] + after[1]))
    print("PSS after a second one: parent %d KiB, %d children %d KiB (total %d KiB)" % (
        again[0], again[2], again[1], again[0] + again[1]))
    print("a copy per child would add %d KiB" % int(size_mib * 1024 * after[2]))
    print("copy and verification in the process that made the shared copy: %s ms" % loaded)
    print("mapping it in the other processes: median %.2f ms, max %.2f ms (%d processes)" % (
        sorted(mapped)[len(mapped) // 2] if mapped else 0, max(mapped, default=0), len(mapped)))
    if delays:
        print("rename to the first answer from the new file: %.2f s; to the last child's "
              "first: %.2f s (%d children)" % (delays[0], delays[-1], len(delays)))
    print("requests under load: " + re.search(r"requests=\d+", out).group(0))


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""OrvaneAutoReload in Debian's apache2 under prefork with 20 children: what reloading costs.

1. Memory: the proportional set size (PSS) of the parent and the 20 children before a reload
   and after one and two, each time after a burst of wrk requests (so the children have
   touched the version they use) followed by idleness, and which segments the processes map.
2. The parent's check: the CPU time of its reload thread per check while nothing changes.
3. A large file (type 3, about 152 MiB): the longest request under wrk while it is copied
   and verified, and how long that takes.

    bench/reload_memory.py BUILD [RANGES]     (RANGES IPv4 ranges of type 26, default 200000)

Paths: BUILD/module/mod_orvane.so and BUILD/tools/. Run as root, so that the children run as
www-data as in production."""

import ipaddress
import os
import random
import re
import shutil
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
    maps = set()
    for p in [parent] + children:
        maps |= t.mapped_segments(p)
    return pss(parent), sum(pss(c) for c in children), len(children), sorted(maps)


def burst(port, seconds=3, script=None):
    """wrk for seconds; its output."""
    command = ["wrk", "-t", "2", "-c", "12", "-d", "%ds" % seconds, "--timeout", "10s"]
    if script:
        command += ["-s", script]
    out = subprocess.run(command + ["http://127.0.0.1:%d/index.txt" % port],
                         capture_output=True, text=True, timeout=seconds + 60).stdout
    return out


def thread_nanoseconds(pid, name="orvane-reload"):
    for tid in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
            if f.read().strip() == name:
                with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                    return int(f.read().split()[0])
    raise RuntimeError("no thread %s in %d" % (name, pid))


def server_body(live):
    return (t.server_body(live, "1", limits=(
        "ServerLimit %d\nStartServers %d\nMinSpareServers 1\nMaxSpareServers %d\n"
        "MaxRequestWorkers %d\n" % (CHILDREN, CHILDREN, CHILDREN, CHILDREN)))
        + "LogLevel info\n")


def memory(root, a, b, live, size_mib):
    shutil.copyfile(a, live)
    server = h.Httpd(root, server_body(live), mpm="prefork")
    server.start()
    rows = []
    try:
        current = t.segments(server)[0]
        for name, source in (("before a reload", None), ("after one", b), ("after two", a)):
            if source is not None:
                t.replace_by_rename(source, live)
                current, _ = c.wait_published(server, current)
                time.sleep(1)
            burst(root.port, script=h.WRK_SCRIPT)
            time.sleep(3)  # idle: each child has let go of what it no longer uses
            rows.append((name, totals(server)))
        parent = server.pid()
        before = thread_nanoseconds(parent)
        time.sleep(20)
        check = (thread_nanoseconds(parent) - before) / 20
    finally:
        server.stop()
    print("database: type 26, %.1f MiB; %d prefork children, idle after a 3 s burst" % (
        size_mib, CHILDREN))
    print("| | parent | %d children | total | segments mapped |" % CHILDREN)
    print("|---|---|---|---|---|")
    for name, (p, ch, n, maps) in rows:
        print("| %s | %s KiB | %s KiB | %s KiB | %d |" % (
            name, format(p, ","), format(ch, ","), format(p + ch, ","), len(maps)))
    print("the parent's check of one unchanged file: %.1f us of CPU per interval" % (
        check / 1000))


def large(root):
    big = c.write_large(root.file("large.bin"))
    live = root.file("large-live.bin")
    shutil.copyfile(big, live)
    server = h.Httpd(root, server_body(live), mpm="prefork")
    server.start()
    try:
        current = t.segments(server)[0]
        quiet = burst(root.port, seconds=10)  # the same load without a reload, to compare
        wrk = subprocess.Popen(
            ["wrk", "-t", "2", "-c", "12", "-d", "10s", "--timeout", "10s",
             "http://127.0.0.1:%d/index.txt" % root.port],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        time.sleep(2)
        t.replace_by_rename(big, live)
        c.wait_published(server, current)
        out, _ = wrk.communicate(timeout=60)
    finally:
        server.stop()
    log = h.Httpd._read(server.error_log)
    took = re.findall(r"copied and verified in ([\d.]+) ms", log)
    print("a %.1f MiB file: copied and verified by the parent in %s ms; the longest of %s "
          "requests under wrk meanwhile: %.1f ms (10 s of the same load without a reload: "
          "%.1f ms)" % (
              os.path.getsize(big) / 2 ** 20, took[-1] if took else "?",
              re.search(r"(\d+) requests in", out).group(1), c.wrk_longest_ms(out),
              c.wrk_longest_ms(quiet)))


def main():
    build = os.path.abspath(sys.argv[1])
    ranges = int(sys.argv[2]) if len(sys.argv) > 2 else 200000
    os.environ["ORVANE_MODULE_FILE"] = os.path.join(build, "module", "mod_orvane.so")
    os.environ["ORVANE_BUILD_TOOL"] = os.path.join(build, "tools", "orvane-build")
    os.environ["ORVANE_LOOKUP_TOOL"] = os.path.join(build, "tools", "orvane-lookup")
    global h, t, c
    import orvane_httpd as h
    import test_auto_reload as t
    import test_reload_costs as c

    root = h.Root()
    root.write("htdocs/index.txt", "ok\n")
    try:
        a = write_version(root.file("a.bin"), "a", ranges)
        b = write_version(root.file("b.bin"), "b", ranges)
        memory(root, a, b, root.file("live.bin"), os.path.getsize(a) / 2 ** 20)
        large(root)
    finally:
        root.remove()


if __name__ == "__main__":
    main()

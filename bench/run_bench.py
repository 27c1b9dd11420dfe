#!/usr/bin/env python3
"""`make bench`: the engine and the module against their peers, measured in one run on one
machine, printed as one table of ratios (and written as BUILD/bench/results.md, results.json
and the charts lookups.png and apache.png; a whole run also writes its figures into
docs/benchmarks.md, between the markers there, with the charts beside it).

  run_bench.py --build BUILD_DIR [--ipv4 N] [--ipv6 N] [--records N] [--load-mib N]
               [--addresses N] [--seconds S] [--rounds R] [--skip-apache]
               [--report-only] [--doc FILE] [--callgrind NAME,NAME...]

--callgrind runs the callgrind counts of the named Apache configurations alone (module off
beside them), prints what each adds per request and the reloading on / off ratios, and writes
no document: a quick look at one change.

Data (made once, kept in BUILD/bench-data/, then reused):
  country  the real type 1 country data of `make demo` (scripts/real-data-csv.py), as a BIN
           file and as an MMDB file written by MaxMind::DB::Writer from the same CSV
  wide     a generated type 26 set, --ipv4 and --ipv6 ranges (default 5,000,000 and
           1,000,000) over --records full rows, as BIN and MMDB
  city     DB-IP Lite city (the MMDB files in ~/.cache/orvane/dbip-city-mmdb/, fetched by
           scripts/fetch-dbip.sh), converted to a type 11 BIN file by orvane-build; also
           what bench/python_bench.py measures the Python module and orvane-lookup's batch
           output on, against python3-maxminddb
  load     a type 26 BIN file of about --load-mib MiB (default 1024)
Every size is an option, so that a run fits the time there is.
"""
import argparse
import concurrent.futures
import json
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
DBIP = os.path.expanduser("~/.cache/orvane/dbip-city-mmdb")
DOC = os.path.join(SOURCE, "docs", "benchmarks.md")
# The part of the document a run writes; the text around it is the reader's guide to it.
DOC_BEGIN = "<!-- make bench writes from here: the figures of its last whole run -->"
DOC_END = "<!-- make bench writes up to here -->"
# Each chart as the document shows it: the file beside the document, and its caption.
DOC_CHARTS = {"lookups.png": ("bench-lookups.png", "ns per lookup, ours and the peers"),
              "apache.png": ("bench-apache.png", "Apache: instructions added per request")}


def log(*args):
    print(*args, file=sys.stderr, flush=True)


def fresh(path, *inputs):
    return os.path.exists(path) and all(os.path.getmtime(path) >= os.path.getmtime(i)
                                        for i in inputs if os.path.exists(i))


def run(args, **kw):
    return subprocess.run(args, check=True, **kw)


# ---- data ----

def prepare(build, data, opts):
    os.makedirs(data, exist_ok=True)
    tool = os.path.join(build, "tools", "orvane-build")
    gen = [sys.executable, os.path.join(HERE, "bench_data.py")]
    perl = os.path.join(HERE, "write_mmdb.pl")
    jobs = []  # MMDB writers run beside the BIN builds

    def path(name):
        return os.path.join(data, name)

    if not fresh(path("country.mmdb")):
        log("data: real country data")
        run(gen + ["country", path("country")])
        run([tool, "--type", "1", path("country.csv"), path("country.bin")],
            stdout=subprocess.DEVNULL)
        jobs.append(subprocess.Popen(["perl", perl, path("country"), path("country.mmdb"),
                                      "country"]))

    wide = "wide-%d-%d-%d" % (opts.ipv4, opts.ipv6, opts.records)
    if not fresh(path(wide + ".mmdb")):
        log("data: generated type 26 set, %d IPv4 and %d IPv6 ranges" % (opts.ipv4, opts.ipv6))
        run(gen + ["wide", path(wide), "--ipv4", str(opts.ipv4), "--ipv6", str(opts.ipv6),
                   "--records", str(opts.records)])
        jobs.append(subprocess.Popen(["perl", perl, path(wide), path(wide + ".mmdb"), "flat"]))
        run([tool, "--type", "26", path(wide + ".csv"), path(wide + ".bin")],
            stdout=subprocess.DEVNULL)
    for suffix in (".bin", ".mmdb"):
        link(path(wide + suffix), path("wide" + suffix))

    # For Apache beside the full set: a type 26 file of the size a country file has, so that
    # the module's own cost shows apart from the cache misses of a large file.
    small = "small-%d" % opts.small
    if not os.path.exists(path(small + ".bin")):
        log("data: a type 26 set of %d ranges" % opts.small)
        run(gen + ["wide", path(small), "--ipv4", str(opts.small * 4 // 5), "--ipv6",
                   str(opts.small // 5), "--records", "20000"])
        run([tool, "--type", "26", path(small + ".csv"), path(small + ".bin")],
            stdout=subprocess.DEVNULL)
    link(path(small + ".bin"), path("small.bin"))

    fetched = subprocess.run([os.path.join(SOURCE, "scripts", "fetch-dbip.sh")],
                             capture_output=True, text=True)
    folder = fetched.stdout.strip() if fetched.returncode == 0 else DBIP
    dbip4, dbip6 = (os.path.join(folder, "dbip-city-ipv%d.mmdb" % f) for f in (4, 6))
    if os.path.exists(dbip4) and os.path.exists(dbip6):
        if not fresh(path("dbip-city.bin"), dbip4, dbip6):
            log("data: DB-IP city, the two MMDB files converted by orvane-build")
            run([tool, dbip4, dbip6, path("dbip-city.bin")], stdout=subprocess.DEVNULL)
        link(path("dbip-city.bin"), path("city.bin"))
        link(dbip4, path("city4.mmdb"))
        link(dbip6, path("city6.mmdb"))
    else:
        log("data: scripts/fetch-dbip.sh found no DB-IP city files: skipped")

    load = path("load-%d.bin" % opts.load_mib)
    if not os.path.exists(load):
        log("data: a type 26 file of about %d MiB" % opts.load_mib)
        run(gen + ["load", path("load"), "--mib", str(opts.load_mib)])
        run([tool, "--type", "26", path("load.csv"), load], stdout=subprocess.DEVNULL)
        os.remove(path("load.csv"))
    for job in jobs:
        if job.wait() != 0:
            sys.exit("writing an MMDB file failed")
    for name in os.listdir(data):  # the server's children read them as another user
        os.chmod(os.path.join(data, name), 0o644)
    os.chmod(data, 0o755)
    return load


def link(target, name):
    if os.path.lexists(name):
        os.remove(name)
    os.symlink(target, name)


# ---- engine ----

def engine(build, data, opts):
    binary = os.path.join(build, "bench", "compare_bench")
    env = dict(os.environ, ORVANE_BENCH_DATA=data, ORVANE_BENCH_ADDRESSES=str(opts.addresses))
    cores = os.cpu_count()
    results = {}
    for threads, pin in ((1, ["taskset", "-c", str(cores - 1)]), (cores, [])):
        out = os.path.join(build, "bench", "engine-%d.json" % threads)
        log("engine: %d thread(s)%s" % (threads, " pinned" if pin else ""))
        run(pin + [binary, "--benchmark_filter=threads:%d$" % threads,
                   "--benchmark_out=" + out, "--benchmark_out_format=json"],
            env=env, stdout=subprocess.DEVNULL)
        with open(out) as f:
            for b in json.load(f)["benchmarks"]:
                name = re.split(r"/(?:min_time|iterations)", b["name"])[0]
                # ns per lookup and thread; lookups per second of all threads together
                results[(name, threads)] = {"ns": 1e9 * threads / b["items_per_second"],
                                            "rate": b["items_per_second"]}
    return results


def lookup_instructions(build, data, lookups=100000):
    """Instructions per lookup of a reader, counted by callgrind in the functions named (the
    engine's lookup, or the peer's own calls): counts the machine's noise does not move."""
    binary = os.path.join(build, "bench", "compare_bench")
    env = dict(os.environ, ORVANE_BENCH_DATA=data, ORVANE_BENCH_ADDRESSES="20000")
    mmdb = ["MMDB_lookup_string", "MMDB_aget_value"]
    cases = (("country/ipv4/view_memory/country", ["Orvane_lookup_view"]),
             ("country/ipv4/geoip/country",
              ["GeoIP_id_by_addr", "GeoIP_code_by_id", "GeoIP_name_by_id"]),
             ("city/ipv6/view_memory/city7", ["Orvane_lookup_view"]),
             ("city/ipv6/mmdb/city7", mmdb))
    out = {}
    for name, functions in cases:
        log("callgrind: %s" % name)
        args = ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"]
        args += ["--toggle-collect=" + f for f in functions]
        r = subprocess.run(args + [binary, "--once", name, str(lookups)], env=env,
                           capture_output=True, text=True)
        m = re.search(r"Collected : (\d+)", r.stderr)
        if r.returncode == 0 and m:
            out[name] = int(m.group(1)) / lookups
    return out


def load_time(build, load):
    binary = os.path.join(build, "bench", "compare_bench")
    ours = float(run([binary, "--load", load], capture_output=True, text=True).stdout)
    # Side by side with the load: the bare copy into fresh memory of the image's kind.
    copy = float(run([binary, "--copy", load], capture_output=True, text=True).stdout)
    with open(os.devnull, "w") as null:
        run(["cat", load], stdout=null)  # in the page cache, as for our load
        best = 1e9
        for _ in range(3):
            start = time.perf_counter()
            run(["cat", load], stdout=null)
            best = min(best, time.perf_counter() - start)
    return {"ours": ours, "copy": copy, "cat": best, "size": os.path.getsize(load)}


# ---- Apache ----

def addresses_file(build, data, count):
    path = os.path.join(build, "bench", "addresses.txt")
    binary = os.path.join(build, "bench", "compare_bench")
    with open(path, "w") as out:
        run([binary, "--addresses", os.path.join(data, "wide.bin"),
             os.path.join(data, "wide.mmdb"), str(count)], stdout=out)
    os.chmod(path, 0o644)
    return path


def pss(build, database, children=20):
    """Proportional set size (KiB) of a prefork server with children, parent included:
    without a geolocation module and with mod_orvane on database."""
    sys.path.insert(0, HERE)
    import apache_bench as a
    h = a.harness(build)
    limits = ("StartServers %d\nMinSpareServers %d\nMaxSpareServers %d\nServerLimit %d\n"
              "MaxRequestWorkers %d\n" % ((children,) * 5))
    out = {}
    for name, body in (("off", ""), ("orvane", a.orvane_body(database))):
        root = h.Root()
        try:
            root.write("htdocs/index.txt", "ok\n")
            server = h.Httpd(root, body + limits, mpm="prefork").start()
            try:
                deadline = time.monotonic() + 30
                while len(a.server_processes(server.pid())) < children + 1:
                    if time.monotonic() > deadline:
                        raise RuntimeError("the children did not start")
                    time.sleep(0.2)
                # Every child answers a few lookups, reading the image.
                for i in range(children * 5):
                    server.request("/index.txt", headers=[("X-Forwarded-For",
                                                           "%d.1.2.3" % (i % 200 + 1))])
                total = huge = 0
                pids = a.server_processes(server.pid())
                for pid in pids:
                    with open("/proc/%d/smaps_rollup" % pid) as f:
                        text = f.read()
                    total += int(re.search(r"^Pss:\s+(\d+)", text, re.M).group(1))
                    # Huge pages of the image and the trees: a page table entry per 2 MiB.
                    m = re.search(r"^AnonHugePages:\s+(\d+)", text, re.M)
                    huge = max(huge, int(m.group(1)) if m else 0)
                out[name] = {"pss_kib": total, "processes": len(pids), "huge_kib": huge}
            finally:
                server.stop()
        finally:
            root.remove()
    out["image_kib"] = os.path.getsize(database) // 1024
    return out


# The configurations whose callgrind counts are also taken under event (Debian's default MPM,
# the one the timed rows use), keyed NAME/event: there every server has threads, so reloading
# on against off is the module's own cost alone (apache_bench.callgrind says why that
# differs under prefork).
EVENT = "/event"
EVENT_COUNTED = ("off", "orvane", "orvane-2", "orvane-reload", "orvane-2-reload")


def instructions(build, addresses, data, peers, requests=2000, only=None):
    """Instructions per request of apache2 -X under callgrind, per configuration (those named
    in only, when given), and those of the module's request hook alone: counts the machine's
    noise does not move."""
    sys.path.insert(0, HERE)
    import apache_bench as a
    wide = os.path.realpath(os.path.join(data, "wide.bin"))
    small = os.path.realpath(os.path.join(data, "small.bin"))
    mmdb = os.path.realpath(os.path.join(data, "wide.mmdb"))
    out = {}

    def count(name, body, mpm):
        key = name if mpm == "prefork" else name + EVENT
        prefix = os.path.join(build, "bench", "callgrind-" + key.replace("/", "-"))
        log("callgrind: %s" % key)
        report = a.callgrind(build, body, addresses, requests, prefix, mpm)
        # The connections alone: start-up (the database's load among it) is left out.
        total = int(re.search(r"([\d,]+) \([ \d.]+%\)\s+\S*:ap_run_process_connection",
                              report).group(1).replace(",", ""))
        hook = re.search(r"([\d,]+) \([ \d.]+%\)\s+\S*annotate_request\(", report)
        out[key] = {"total": total, "requests": requests,
                     "hook": int(hook.group(1).replace(",", "")) / requests if hook else None}

    # Instruction counts do not depend on what else runs: the servers run side by side, each
    # server that reloads on a copy of its own (a touched file makes each of them reload).
    live = os.path.join(build, "bench", "live.bin")
    configs = []
    for n, b in a.configurations(wide, small, mmdb, peers, live):
        if n == "off-again" or (n == "geoip" and not os.path.exists(a.GEOIP_MODULE)):
            continue
        # Pages are no instructions: the huge-page /dev/shm is for the timed rows alone.
        if (only is not None and n not in only) or a.own_shm(b):
            continue
        for mpm in ("prefork", "event") if n in EVENT_COUNTED else ("prefork",):
            if a.reloading(b):
                folder = os.path.join(build, "bench", "live-%s-%s" % (n, mpm))
                os.makedirs(folder, exist_ok=True)
                os.chmod(folder, 0o755)
                configs.append((n, b.replace(live, a.live_copy(wide, folder)), mpm))
            else:
                configs.append((n, b, mpm))
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        for f in [pool.submit(count, n, b, m) for n, b, m in configs]:
            f.result()
    return out


# ---- the table ----

# The Apache configurations held to a share of mod_geoip's added cost: (name, what, goal).
APACHE_TARGETS = (
    ("orvane", "type 26 (full set), all 26 variables", 1.0),
    ("orvane-2", "type 26 (full set), 2 country variables", 0.5),
    ("orvane-reload", "type 26 (full set), all 26 variables, reloading on", 1.0),
    ("orvane-2-reload", "type 26 (full set), 2 country variables, reloading on", 0.5),
    ("small", "type 26 (small set), all 26 variables", 1.0),
    ("small-2", "type 26 (small set), 2 country variables", 0.5))
# Reloading on against off, the same file and variables: (on, off, what).
RELOAD_PAIRS = (("orvane-reload", "orvane", "all 26 variables (full set)"),
                ("orvane-2-reload", "orvane-2", "2 country variables (full set)"))
# The same, timed, with the segments in a /dev/shm mounted huge=advise.
HUGE_RELOAD_PAIRS = (
    ("orvane-reload-huge", "orvane", "all 26 variables (full set), /dev/shm huge=advise"),
    ("orvane-2-reload-huge", "orvane-2", "2 country variables (full set), /dev/shm huge=advise"))


def added_instructions(counts, name):
    """Instructions per request name adds to the server without the module under the same
    MPM (counts keyed as instructions() keys them)."""
    base = counts["off" + EVENT if name.endswith(EVENT) else "off"]["total"]
    return (counts[name]["total"] - base) / counts[name]["requests"]


def reload_count_rows(counts):
    """The callgrind rows of reloading on against off, under each MPM counted."""
    rows = []
    for mpm, suffix in (("prefork", ""), ("event", EVENT)):
        if "off" + suffix not in counts:
            continue
        for on, off_name, what in RELOAD_PAIRS:
            if on + suffix in counts and off_name + suffix in counts:
                a = added_instructions(counts, on + suffix)
                b = added_instructions(counts, off_name + suffix)
                rows.append(("callgrind (%s -X): added instructions/request, reloading on / off, "
                             "%s" % (mpm, what), "%.3fx (%.0f vs %.0f)" % (a / b, a, b),
                             "<= 1.05x", a <= 1.05 * b))
                # The module's own part: its request hook, whose path no thread changes.
                a, b = counts[on + suffix]["hook"], counts[off_name + suffix]["hook"]
                if a and b:
                    rows.append(("callgrind (%s -X): the module's request hook, reloading on / "
                                 "off, %s" % (mpm, what), "%.3fx (%.0f vs %.0f)" % (a / b, a, b),
                                 "", None))
    return rows


def ratio_rows(e, apache, load, memory, counts=None, streams=None):
    rows = []  # (what, measured text, goal text, met or None)
    for family in ("ipv4", "ipv6"):
        figures = (streams or {}).get("python", {}).get(family)
        if figures:
            r = figures["ours"] / figures["peer"]
            rows.append(("Python, 7 fields, DB-IP city, %s: orvane vs maxminddb (C extension)"
                         % family.replace("ipv", "IPv"),
                         "%.2fx (%.2f vs %.2f M lookups/s)" % (r, figures["ours"] / 1e6,
                                                               figures["peer"] / 1e6),
                         ">= 2x", r >= 2))
    batch = (streams or {}).get("batch")
    if batch:
        r = batch["peer"] / batch["ours"]
        rows.append(("%s addresses, end to end: orvane-lookup --format tsv vs a maxminddb get "
                     "loop" % format(batch["addresses"], ","),
                     "%.2fx (%.2f vs %.2f s)" % (r, batch["ours"], batch["peer"]), ">= 2x",
                     r >= 2))

    def ns(name, threads=1):
        v = e.get((name, threads))
        return v["ns"] if v else None

    def speed(ours, peer, goal, what, threads=1):
        a, b = ns(ours, threads), ns(peer, threads)
        if a is None or b is None:
            return
        r = b / a
        rows.append((what, "%.2fx (%.0f vs %.0f ns)" % (r, a, b),
                     ">= %.2gx" % goal if goal else "", r >= goal if goal else None))

    cores = os.cpu_count()
    for threads in (1, cores):
        t = "" if threads == 1 else ", %d threads" % threads
        speed("country/ipv4/view_memory/country", "country/ipv4/geoip/country", 1.5,
              "view, country, IPv4 vs libGeoIP GeoIP_id_by_addr + code + name" + t, threads)
        speed("country/ipv6/view_memory/country", "country/ipv6/mmdb/country", 3.0,
              "view, country, IPv6 vs MMDB_get_value (no copy)" + t, threads)
        speed("country/ipv4/view_memory/country", "country/ipv4/mmdb/country", 3.5,
              "view, country, IPv4 vs MMDB_get_value (no copy)" + t, threads)
        speed("wide/ipv4/view_memory/city10", "wide/ipv4/mmdb/city10", 4.0,
              "view, 10 city fields, type 26, IPv4 vs MMDB (no copy)" + t, threads)
        speed("city/ipv4/view_memory/city7", "city/ipv4/mmdb/city7", 4.0,
              "view, 7 fields, DB-IP city, IPv4 vs MMDB (no copy)" + t, threads)
        speed("city/ipv6/view_memory/city7", "city/ipv6/mmdb/city7", 4.0,
              "view, 7 fields, DB-IP city, IPv6 vs MMDB (no copy)" + t, threads)
        speed("wide/ipv4/all_memory/all", "wide/ipv4/mmdb_copies/all", 2.5,
              "lookup_all, type 26, IPv4 vs MMDB with copies" + t, threads)
        if threads != 1:
            continue
        speed("country/ipv6/view_memory/country", "country/ipv6/geoip/country", 0,
              "view, country, IPv6 vs libGeoIP (v6 file)")
        speed("wide/ipv6/view_memory/city10", "wide/ipv6/mmdb/city10", 0,
              "view, 10 city fields, type 26, IPv6 vs MMDB (no copy)")
        speed("wide/ipv6/all_memory/all", "wide/ipv6/mmdb_copies/all", 0,
              "lookup_all, type 26, IPv6 vs MMDB with copies")
        speed("city/ipv4/copies_memory/city7", "city/ipv4/mmdb_copies/city7", 0,
              "lookup (copies), 7 fields, DB-IP, IPv4 vs MMDB with copies")
        # A request's lookup meets cold caches (the cold rows of compare_bench).
        speed("country/ipv4/view_cold/country", "country/ipv4/geoip_cold/country", 0,
              "cold caches: view, country, IPv4 vs libGeoIP")
        speed("wide/ipv4/view_cold/country", "country/ipv4/geoip_cold/country", 0,
              "cold caches: view, country, type 26 (full set) vs libGeoIP on its own file")
        speed("wide/ipv4/view_cold/all", "country/ipv4/geoip_cold/country", 0,
              "cold caches: view, all fields, type 26 (full set) vs libGeoIP on its own file")
        speed("wide/ipv4/view_cold/all", "wide/ipv4/mmdb_cold/all", 0,
              "cold caches: view, all fields, type 26 (full set), IPv4 vs MMDB (no copy)")
        for set_, fields in (("wide/ipv4", "all"), ("country/ipv4", "all")):
            a, f = ns(set_ + "/all_memory/" + fields), ns(set_ + "/floor_copies/" + fields)
            if a and f:
                rows.append(("lookup_all / its floor, %s" % set_.split("/")[0],
                             "%.2fx (%.0f vs %.0f ns)" % (a / f, a, f), "<= 1.2x", a / f <= 1.2))
        for set_, fields in (("country/ipv4", "country"), ("wide/ipv4", "city10"),
                             ("city/ipv4", "city7"), ("city/ipv6", "city7")):
            a, f = ns(set_ + "/view_memory/" + fields), ns(set_ + "/floor/" + fields)
            if a and f:
                rows.append(("view / floor, %s %s" % (set_, fields),
                             "%.2fx (%.0f vs %.0f ns)" % (a / f, a, f), "", None))
            a, m = ns(set_ + "/view_file/" + fields), ns(set_ + "/view_memory/" + fields)
            if a and m:
                rows.append(("view in FileIo / MemoryCache, %s %s" % (set_, fields),
                             "%.2fx (%.0f vs %.0f ns)" % (a / m, a, m), "", None))
    if apache:
        off = apache["off"]

        def added(name):
            return apache[name]["user_us"] - off["user_us"] if name in apache else None

        g = added("geoip")
        for name, what, goal in APACHE_TARGETS:
            o = added(name)
            if g is None or o is None:
                continue
            rows.append(("Apache: added user CPU/request, %s vs mod_geoip" % what,
                         ("%.2fx" % (o / g) if g > 0 else "n/a") + " (%+.2f vs %+.2f us)" % (o, g),
                         "<= %.1fx" % goal, g > 0 and o <= g * goal))
        for on, off_name, what in RELOAD_PAIRS + HUGE_RELOAD_PAIRS:
            a, b = added(on), added(off_name)
            if a is None or b is None:
                continue
            rows.append(("Apache: added user CPU/request, reloading on / off, %s" % what,
                         ("%.2fx" % (a / b) if b > 0 else "n/a") + " (%+.2f vs %+.2f us)" % (a, b),
                         "<= 1.05x", b > 0 and a <= 1.05 * b))
        m, ip, o10 = added("maxminddb"), added("remoteip"), added("orvane-10")
        if m is not None and ip is not None and o10 is not None:
            rows.append(("Apache: added user CPU/request, ten city fields (full set) vs "
                         "mod_maxminddb over mod_remoteip alone",
                         ("%.2fx" % (o10 / (m - ip)) if m > ip else "n/a") +
                         " (%.2f vs %.2f us; mod_remoteip alone %+.2f us)" % (o10, m - ip, ip),
                         "<= 0.33x", m > ip and o10 <= 0.33 * (m - ip)))
        fl = added("floor")
        if fl is not None:
            rows.append(("Apache: added user CPU/request, publishing floor (52 constant entries)",
                         "%.2f us (ours, all 26: %.2f us)" % (fl, added("orvane") or 0), "",
                         None))
        for name in ("orvane", "orvane-2", "orvane-reload", "orvane-2-reload",
                     "orvane-reload-huge", "orvane-2-reload-huge", "small",
                     "small-2", "orvane-10", "geoip", "maxminddb", "floor", "off-again"):
            if name in apache:
                r = apache[name]["rate"] / off["rate"]
                goal = name in ("orvane", "small")
                rows.append(("Apache: requests/s, %s / module off" % name,
                             "%.3f (%.0f vs %.0f)" % (r, apache[name]["rate"], off["rate"]),
                             ">= 0.97" if goal else "", r >= 0.97 if goal else None))
        if "off-again" in apache:
            rows.append(("Apache: spread, module off against itself (user CPU/request)",
                         "%+.2f us of %.2f; system %+.2f us of %.2f" % (
                             apache["off-again"]["user_us"] - off["user_us"], off["user_us"],
                             apache["off-again"]["system_us"] - off["system_us"],
                             off["system_us"]), "", None))
    if counts and "off" in counts and "total" in counts["off"]:
        base = counts["off"]["total"]

        def per_request(name):
            return (counts[name]["total"] - base) / counts[name]["requests"]

        g = per_request("geoip") if "geoip" in counts else None
        for name, what, goal in APACHE_TARGETS:
            if name in counts and g:
                o = per_request(name)
                rows.append(("callgrind: added instructions/request, %s vs mod_geoip" % what,
                             "%.2fx (%.0f vs %.0f; hook %.0f)" % (
                                 o / g, o, g, counts[name]["hook"] or 0),
                             "<= %.1fx" % goal, o <= g * goal))
        rows += reload_count_rows(counts)
        if all(n in counts for n in ("orvane-10", "maxminddb", "remoteip")):
            o, m, ip = (per_request(n) for n in ("orvane-10", "maxminddb", "remoteip"))
            rows.append(("callgrind: added instructions/request, ten city fields vs "
                         "mod_maxminddb over mod_remoteip alone",
                         "%.2fx (%.0f vs %.0f; mod_remoteip alone %.0f)" % (o / (m - ip), o,
                                                                           m - ip, ip),
                         "<= 0.33x", o <= 0.33 * (m - ip)))
        if "floor" in counts and "orvane" in counts:
            o, f = per_request("orvane"), per_request("floor")
            rows.append(("callgrind: added instructions/request, all 26 (full set) vs the "
                         "publishing floor (52 constant entries)",
                         "%.2fx (%.0f vs %.0f)" % (o / f, o, f), "", None))
    per_lookup = (counts or {}).get("lookups", {})
    for ours, peer, what, goal in (
            ("country/ipv4/view_memory/country", "country/ipv4/geoip/country",
             "country, IPv4, view (ours vs libGeoIP id + code + name)", 500),
            ("city/ipv6/view_memory/city7", "city/ipv6/mmdb/city7",
             "7 fields, DB-IP city, IPv6, view (ours vs MMDB_lookup_string + MMDB_aget_value)",
             None)):
        if ours in per_lookup:
            peer_text = " vs %.0f" % per_lookup[peer] if peer in per_lookup else ""
            rows.append(("callgrind: instructions per lookup, %s" % what,
                         "%.0f%s" % (per_lookup[ours], peer_text),
                         "< %d" % goal if goal else "",
                         per_lookup[ours] < goal if goal else None))
    if load:
        if "copy" in load:
            r = load["ours"] / load["copy"]
            rows.append(("load of a %d MiB database / a bare copy of it into fresh huge-page "
                         "memory" % (load["size"] >> 20),
                         "%.2fx (%.3f vs %.3f s)" % (r, load["ours"], load["copy"]), "<= 1.5x",
                         r <= 1.5))
        r = load["ours"] / load["cat"]
        rows.append(("load of a %d MiB database / cat of it" % (load["size"] >> 20),
                     "%.2fx (%.3f vs %.3f s)" % (r, load["ours"], load["cat"]), "", None))
    if memory:
        extra = memory["orvane"]["pss_kib"] - memory["off"]["pss_kib"]
        r = extra / memory["image_kib"]
        rows.append(("prefork, %d processes: added PSS / image size" % (
                     memory["orvane"]["processes"]),
                     "%.2f (%d MiB for a %d MiB image)" % (r, extra >> 10,
                                                           memory["image_kib"] >> 10),
                     "about 1 (one image)", r < 1.5))
        rows.append(("prefork: memory in huge pages (one child), of the image",
                     "%d of %d MiB" % (memory["orvane"].get("huge_kib", 0) >> 10,
                                       memory["image_kib"] >> 10), "", None))
    return rows


def table(rows):
    lines = ["| measurement | ours vs peer | target | met |", "|---|---|---|---|"]
    for what, measured, goal, met in rows:
        lines.append("| %s | %s | %s | %s |" % (what, measured, goal,
                                                "" if met is None else ("yes" if met else "NO")))
    return "\n".join(lines)


def watch_load(loads):
    """Samples the machine's 1-minute load average every 10 s while the run lasts."""
    while True:
        with open("/proc/loadavg") as f:
            loads.append(float(f.read().split()[0]))
        time.sleep(10)


def machine():
    model = ""
    with open("/proc/cpuinfo") as f:
        m = re.search(r"model name\s*:\s*(.*)", f.read())
        model = m.group(1).strip() if m else platform.processor()
    with open("/proc/meminfo") as f:
        mem = int(re.search(r"MemTotal:\s+(\d+)", f.read()).group(1)) >> 20
    return "%s, %d cores, %d GiB, %s %s" % (model, os.cpu_count(), mem, platform.system(),
                                            platform.release())


def chart(e, out_dir):
    """A gnuplot bar chart of ns per lookup, one thread, ours and the peers."""
    bars = [
        ("country v4: view", "country/ipv4/view_memory/country"),
        ("country v4: libGeoIP", "country/ipv4/geoip/country"),
        ("country v4: MMDB", "country/ipv4/mmdb/country"),
        ("city10 v4: view", "wide/ipv4/view_memory/city10"),
        ("city10 v4: MMDB", "wide/ipv4/mmdb/city10"),
        ("26 all v4: lookup_all", "wide/ipv4/all_memory/all"),
        ("26 all v4: floor+copies", "wide/ipv4/floor_copies/all"),
        ("26 all v4: MMDB+copies", "wide/ipv4/mmdb_copies/all"),
        ("country v6: view", "country/ipv6/view_memory/country"),
        ("country v6: MMDB", "country/ipv6/mmdb/country"),
        ("DB-IP v4: view", "city/ipv4/view_memory/city7"),
        ("DB-IP v4: MMDB", "city/ipv4/mmdb/city7"),
        ("DB-IP v6: view", "city/ipv6/view_memory/city7"),
        ("DB-IP v6: MMDB", "city/ipv6/mmdb/city7"),
    ]
    dat = os.path.join(out_dir, "lookups.dat")
    with open(dat, "w") as f:
        for i, (label, name) in enumerate(bars):
            v = e.get((name, 1))
            if v:
                colour = 1 if ("view" in label or "lookup_all" in label) else (
                    3 if "floor" in label else 2)
                f.write('%d "%s" %.1f %d\n' % (i, label, v["ns"], colour))
    return bar_chart(dat, os.path.join(out_dir, "lookups.png"),
                     "ns per lookup, one pinned thread (lower is better): ours (blue), peers "
                     "(red), floor (green)", "ns", 35)


def apache_chart(counts, out_dir):
    """A gnuplot bar chart of the instructions each configuration adds per request (callgrind)
    over the server without a geolocation module."""
    if not counts or "off" not in counts or not shutil.which("gnuplot"):
        return None
    base = counts["off"]["total"]

    def added(name):
        c = counts.get(name)
        return (c["total"] - base) / c["requests"] if c else None

    remoteip = added("remoteip")
    bars = [("ours: all 26, full set", added("orvane"), 1),
            ("ours: all 26, small set", added("small"), 1),
            ("ours: 2 country", added("orvane-2"), 1),
            ("ours: 10 city fields", added("orvane-10"), 1),
            ("floor: 52 entries", added("floor"), 3),
            ("mod_geoip: country", added("geoip"), 2),
            ("mod_remoteip alone", remoteip, 2),
            ("mod_maxminddb: 10 city", 
             added("maxminddb") - remoteip if added("maxminddb") and remoteip else None, 2)]
    dat = os.path.join(out_dir, "apache.dat")
    with open(dat, "w") as f:
        for i, (label, value, colour) in enumerate(bars):
            if value is not None:
                f.write('%d "%s" %.0f %d\n' % (i, label, value, colour))
    return bar_chart(dat, os.path.join(out_dir, "apache.png"),
                     "Apache: instructions added per request (callgrind, mod_maxminddb over "
                     "mod_remoteip; lower is better)", "instructions per request", 30)


def bar_chart(dat, png, title, ylabel, rotate):
    """Draws dat's rows (position, label, value, colour 1 ours, 2 a peer, 3 a floor) as bars
    into png with gnuplot; None without gnuplot."""
    if not shutil.which("gnuplot"):
        return None
    script = """set terminal pngcairo size 960,520 font 'sans,10' noenhanced
set output '%s'
set rmargin 10
set bmargin 8
set title '%s'
set style fill solid 0.8
set boxwidth 0.7
set ylabel '%s'
set xtics rotate by -%d nomirror
set grid ytics
unset key
set yrange [0:*]
set palette defined (1 '#2b6cb0', 2 '#c53030', 3 '#2f855a')
unset colorbox
plot '%s' using 1:3:4:xtic(2) with boxes lc palette, '' using 1:3:(sprintf('%%.0f', $3)) with labels offset 0,0.6
""" % (png, title, ylabel, rotate, dat)
    subprocess.run(["gnuplot"], input=script, text=True, check=True)
    return png


def write_doc(doc, header, text, charts):
    """Replaces what stands between doc's markers with this run's machine and load, the
    table and the charts, copied beside doc; the rest of doc is left as it is."""
    with open(doc, encoding="utf-8") as f:
        old = f.read()
    begin, end = old.find(DOC_BEGIN), old.find(DOC_END)
    if begin < 0 or end < begin:
        sys.exit("%s: no section between %r and %r to write the figures into" % (
            doc, DOC_BEGIN, DOC_END))
    lines = ["- " + line for line in header.strip().splitlines()] + ["", text]
    for c in charts:
        name, caption = DOC_CHARTS[os.path.basename(c)]
        shutil.copyfile(c, os.path.join(os.path.dirname(doc), name))
        lines += ["", "![%s](%s)" % (caption, name)]
    new = "%s\n%s\n%s" % (old[:begin + len(DOC_BEGIN)], "\n".join(lines), old[end:])
    # Renamed into place, so that an interrupted run leaves the document whole.
    with open(doc + ".tmp", "w", encoding="utf-8") as f:
        f.write(new)
    os.replace(doc + ".tmp", doc)
    print("figures written into " + doc)


def report(out_dir, e, apache, started, memory, counts, header, doc, streams=None):
    """Prints the table and writes results.md, results.json, the charts and, when doc is
    given, the figures of doc."""
    rows = ratio_rows(e, apache, started, memory, counts, streams)
    text = table(rows)
    print(header)
    print(text)
    charts = [c for c in (chart(e, out_dir) if e else None, apache_chart(counts, out_dir)) if c]
    with open(os.path.join(out_dir, "results.md"), "w") as f:
        f.write("%s\n%s\n" % (header, text))
    with open(os.path.join(out_dir, "results.json"), "w") as f:
        json.dump({"engine": {"%s@%d" % k: v for k, v in e.items()}, "apache": apache,
                   "instructions": counts, "load": started, "memory": memory,
                   "streams": streams, "header": header}, f, indent=1)
    for c in charts:
        print("chart: " + c)
    if doc:
        write_doc(doc, header, text, charts)


def document(opts, whole):
    """The document a run writes its figures into: the one --doc names, else docs/benchmarks.md
    when the run measured everything (a partial run would drop the other half's figures)."""
    if opts.doc is not None:
        return opts.doc
    return DOC if whole else None


def callgrind_only(build, data, opts):
    prepare(build, data, opts)
    addresses = os.path.join(build, "bench", "addresses.txt")
    if not os.path.exists(addresses):
        addresses_file(build, data, 200000)
    sys.path.insert(0, HERE)
    import apache_bench
    names = set(opts.callgrind.split(",")) | {"off"}
    counts = instructions(build, addresses, data, apache_bench.build_peers(build), only=names)

    rows = [("callgrind: added instructions/request, %s" % n,
             "%.0f (hook %.0f)" % (added_instructions(counts, n), counts[n]["hook"] or 0), "",
             None)
            for n in sorted(counts) if n not in ("off", "off" + EVENT)]
    print(table(rows + reload_count_rows(counts)))


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build", required=True)
    p.add_argument("--ipv4", type=int, default=int(os.environ.get("BENCH_IPV4", 5000000)))
    p.add_argument("--ipv6", type=int, default=int(os.environ.get("BENCH_IPV6", 1000000)))
    p.add_argument("--records", type=int, default=int(os.environ.get("BENCH_RECORDS", 100000)))
    p.add_argument("--small", type=int, default=int(os.environ.get("BENCH_SMALL", 200000)),
                   help="ranges of the small type 26 file Apache also runs with")
    p.add_argument("--load-mib", type=int, default=int(os.environ.get("BENCH_LOAD_MIB", 1024)))
    p.add_argument("--addresses", type=int,
                   default=int(os.environ.get("BENCH_ADDRESSES", 1 << 18)))
    p.add_argument("--seconds", type=int, default=int(os.environ.get("BENCH_SECONDS", 10)))
    p.add_argument("--rounds", type=int, default=int(os.environ.get("BENCH_ROUNDS", 3)))
    p.add_argument("--skip-apache", action="store_true")
    p.add_argument("--skip-engine", action="store_true")
    p.add_argument("--report-only", action="store_true",
                   help="print the table and draw the charts again from BUILD/bench/results.json")
    p.add_argument("--doc", help="the document to write the figures into (default: %s for a "
                   "whole run, none for a run with --skip-*; '' for none)" % DOC)
    p.add_argument("--callgrind", metavar="NAMES",
                   help="the callgrind counts of these Apache configurations alone "
                   "(comma-separated, e.g. orvane,orvane-reload)")
    opts = p.parse_args()
    build = os.path.abspath(opts.build)
    data = os.path.join(build, "bench-data")
    out_dir = os.path.join(build, "bench")

    if opts.callgrind:
        callgrind_only(build, data, opts)
        return

    if opts.report_only:
        # The table and the charts again from the last run's figures.
        with open(os.path.join(out_dir, "results.json")) as f:
            r = json.load(f)
        e = {(k.rsplit("@", 1)[0], int(k.rsplit("@", 1)[1])): v for k, v in r["engine"].items()}
        report(out_dir, e, r["apache"], r["load"], r["memory"], r["instructions"],
               r.get("header", ""), document(opts, whole=bool(e) and r["apache"] is not None),
               r.get("streams"))
        return
    loads = []
    load_watch = threading.Thread(target=watch_load, args=(loads,), daemon=True)
    load_watch.start()
    load = prepare(build, data, opts)
    e = {} if opts.skip_engine else engine(build, data, opts)
    streams = None
    if not opts.skip_engine and os.path.exists(os.path.join(data, "city.bin")):
        sys.path.insert(0, HERE)
        import python_bench
        log("python and batch: orvane and orvane-lookup --format against python3-maxminddb")
        streams = python_bench.measure(
            os.path.join(build, "tools", "orvane-lookup"), os.path.join(data, "city.bin"),
            os.path.join(data, "city4.mmdb"), os.path.join(data, "city6.mmdb"), data,
            rounds=opts.rounds, module_dir=os.path.join(build, "python"))
    started = load_time(build, load)
    apache = memory = None
    counts = {}
    if not opts.skip_engine and shutil.which("valgrind"):
        counts["lookups"] = lookup_instructions(build, data)
    if not opts.skip_apache:
        sys.path.insert(0, HERE)
        import apache_bench
        addresses = addresses_file(build, data, 200000)
        wide = os.path.realpath(os.path.join(data, "wide.bin"))
        small = os.path.realpath(os.path.join(data, "small.bin"))
        mmdb = os.path.realpath(os.path.join(data, "wide.mmdb"))
        peers = apache_bench.build_peers(build)
        apache = apache_bench.measure(build, wide, addresses, opts.seconds, opts.rounds,
                                      small=small, mmdb=mmdb, peers=peers)
        memory = pss(build, wide)
        if shutil.which("valgrind"):
            counts.update(instructions(build, addresses, data, peers))
    load_seen = ("%.0f to %.0f (median %.0f) on %d cores" % (
        min(loads), max(loads), statistics.median(loads), os.cpu_count()) if loads else "?")
    header = ("\nmachine: %s\nload average during the run: %s\ndata: type 26 with %d IPv4 +"
              " %d IPv6 ranges (small set: %d); %d addresses per set\n" % (
                  machine(), load_seen, opts.ipv4, opts.ipv6, opts.small, opts.addresses))
    report(out_dir, e, apache, started, memory, counts, header,
           document(opts, whole=not (opts.skip_apache or opts.skip_engine)), streams)


if __name__ == "__main__":
    main()

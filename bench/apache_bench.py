#!/usr/bin/python3
"""Apache with and without geolocation, under wrk, on 127.0.0.1: what each configuration
costs the server per request.

Debian's apache2 (event MPM, 4 processes of 32 threads that live through the whole run,
KeepAlive, `EnableMMAP off`) serves a 3-byte file to `wrk -t4 -c64`; every request carries a
client address in X-Forwarded-For, read by the modules' proxy-header options. Configurations:
  off        no geolocation module (run twice, as off and off-again, for the spread)
  geoip      Debian's mod_geoip, its country database in memory
  orvane     mod_orvane, all 26 variables
  orvane-2   mod_orvane with OrvaneVariables ORVANE_COUNTRY_SHORT ORVANE_COUNTRY_LONG
  small, small-2   the same two with a second, small database (when given)
  remoteip   mod_remoteip alone, taking the client address from X-Forwarded-For
  maxminddb  mod_maxminddb (built from ../shared/peers at benchmark time) through mod_remoteip,
             ten city fields of the MMDB file in the environment and the notes
  orvane-10  mod_orvane with the same ten fields of the same ranges
  floor      a stand-in module that adds 52 constant entries (bench/mod_publish_floor.c): the
             least any module publishing 26 variables in both tables costs
  orvane-reload, orvane-2-reload   orvane and orvane-2 with OrvaneAutoReload on, measured
             after one reload (the file touched, its new copy published and taken up), so
             that every process reads the database from a segment in /dev/shm, on the
             machine's /dev/shm (Debian's: 4 KiB pages)
  orvane-reload-huge, orvane-2-reload-huge   the same with a /dev/shm of the server's own
             mounted huge=advise (a mount namespace of its own, as root), where the segments
             are in 2 MiB pages, as docs/module.md tells operators to mount it
Rounds are interleaved, the order rotating from round to round. Per run: the server's user
and system CPU time (utime and stime of every server process, from /proc) over the requests
served, and requests per second. A benchmark, not a test.

  apache_bench.py BUILD_DIR [SECONDS]             the real type 1 data and random addresses
  (bench/run_bench.py calls measure() with its type 26 data and sampled addresses)
"""

import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
TICK = os.sysconf("SC_CLK_TCK")

GEOIP_MODULE = "/usr/lib/apache2/modules/mod_geoip.so"
GEOIP_BODY = ("LoadModule geoip_module %s\n"
              "GeoIPEnable On\nGeoIPDBFile /usr/share/GeoIP/GeoIP.dat MemoryCache\n"
              "GeoIPScanProxyHeaders On\n" % GEOIP_MODULE)

SERVER_LIMITS = ("KeepAlive On\nMaxKeepAliveRequests 0\nEnableMMAP off\n"
                 "StartServers 4\nServerLimit 4\nThreadsPerChild 32\nMinSpareThreads 32\n"
                 "MaxSpareThreads 128\nMaxRequestWorkers 128\nMaxConnectionsPerChild 0\n")


def orvane_body(path, variables=None):
    body = "OrvaneEnable On\nOrvaneDBFile %s\nOrvaneDetectProxy On\n" % path
    if variables:
        body += "OrvaneVariables %s\n" % " ".join(variables)
    return body


COUNTRY = ["ORVANE_COUNTRY_SHORT", "ORVANE_COUNTRY_LONG"]
# Ten city fields: the variables of mod_orvane and the keys of the same fields in the MMDB file.
CITY10 = ["country_short", "country_long", "region", "city", "latitude", "longitude", "zipcode",
          "timezone", "areacode", "district"]
REMOTEIP_BODY = "RemoteIPHeader X-Forwarded-For\nRemoteIPInternalProxy 127.0.0.1\n"


def peers_folder():
    """The peers' sources: ORVANE_PEERS, else shared/peers beside the main checkout (a work
    tree finds it through its common git folder)."""
    if os.environ.get("ORVANE_PEERS"):
        return os.environ["ORVANE_PEERS"]
    top = SOURCE
    r = subprocess.run(["git", "-C", SOURCE, "rev-parse", "--path-format=absolute",
                        "--git-common-dir"], capture_output=True, text=True)
    if r.returncode == 0 and r.stdout.strip():
        top = os.path.dirname(r.stdout.strip())
    return os.path.join(os.path.dirname(top), "shared", "peers")


def build_peers(build):
    """Builds mod_maxminddb (from its source beside the project) and the publishing floor
    with apxs into BUILD/bench/peers; {name: module file} of those that built."""
    folder = os.path.join(build, "bench", "peers")
    os.makedirs(folder, exist_ok=True)
    out = {}
    peers = peers_folder()
    for name, source in (("maxminddb", os.path.join(peers, "mod_maxminddb", "mod_maxminddb.c")),
                         ("publish_floor", os.path.join(HERE, "mod_publish_floor.c"))):
        target = os.path.join(folder, ".libs", "mod_%s.so" % name)
        if not os.path.exists(source) or not shutil.which("apxs"):
            continue
        copy = os.path.join(folder, os.path.basename(source))
        if not os.path.exists(target) or os.path.getmtime(target) < os.path.getmtime(source):
            shutil.copyfile(source, copy)
            r = subprocess.run(["apxs", "-c", copy] + (["-lmaxminddb"] if name == "maxminddb"
                                                       else []),
                               cwd=folder, capture_output=True, text=True)
            if r.returncode != 0:
                print("apache: building mod_%s failed:\n%s" % (name, r.stderr), file=sys.stderr)
                continue
        os.chmod(target, 0o755)
        out[name] = target
    return out


def maxminddb_body(module, mmdb):
    body = (REMOTEIP_BODY + "LoadModule maxminddb_module %s\n" % module +
            "MaxMindDBEnable On\nMaxMindDBSetNotes On\nMaxMindDBFile DB %s\n" % mmdb)
    return body + "".join("MaxMindDBEnv MM_%s DB/%s\n" % (f.upper(), f) for f in CITY10)


# Configurations whose server is measured after one reload of its database file.
RELOAD = "OrvaneAutoReload 1\n"


def reloading(body):
    return RELOAD in body


# A configuration's line (an Apache comment) that gives its server a /dev/shm of its own with
# these tmpfs mount options.
SHM_LINE = "# /dev/shm of its own: "
HUGE_SHM = SHM_LINE + "size=4g,huge=advise\n"


def own_shm(body):
    """The mount options of the /dev/shm of body's server's own, or None."""
    m = re.search("^" + re.escape(SHM_LINE) + r"(\S+)$", body, re.M)
    return m.group(1) if m else None


def configurations(database, small=None, mmdb=None, peers=None, live=None):
    """(name, body) of every configuration; live: a copy of database of the caller's own, for
    the configurations with reloading on (the file is touched to make the server reload)."""
    peers = peers or {}
    out = [
        ("off", ""),
        ("geoip", GEOIP_BODY),
        ("orvane", orvane_body(database)),
        ("orvane-2", orvane_body(database, COUNTRY)),
    ]
    if live:
        out += [("orvane-reload", orvane_body(live) + RELOAD),
                ("orvane-2-reload", orvane_body(live, COUNTRY) + RELOAD)]
        if os.geteuid() == 0 and shutil.which("unshare"):
            out += [("orvane-reload-huge", orvane_body(live) + RELOAD + HUGE_SHM),
                    ("orvane-2-reload-huge", orvane_body(live, COUNTRY) + RELOAD + HUGE_SHM)]
    if small:
        out += [("small", orvane_body(small)), ("small-2", orvane_body(small, COUNTRY))]
    out.append(("orvane-10", orvane_body(database, ["ORVANE_" + f.upper() for f in CITY10])))
    if mmdb and "maxminddb" in peers:
        out += [("remoteip", REMOTEIP_BODY), ("maxminddb", maxminddb_body(peers["maxminddb"], mmdb))]
    if "publish_floor" in peers:
        out.append(("floor", "LoadModule publish_floor_module %s\n" % peers["publish_floor"]))
    return out + [("off-again", "")]


def harness(build):
    os.environ["ORVANE_MODULE_FILE"] = os.path.join(build, "module", "mod_orvane.so")
    os.environ["ORVANE_BUILD_TOOL"] = os.path.join(build, "tools", "orvane-build")
    os.environ["ORVANE_LOOKUP_TOOL"] = os.path.join(build, "tools", "orvane-lookup")
    sys.path.insert(0, os.path.join(SOURCE, "tests", "harness"))
    import orvane_httpd
    return orvane_httpd


def server_processes(parent):
    """The parent and every process whose parent it is."""
    pids = [parent]
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == parent:
            pids.append(int(name))
    return pids


def cpu_seconds(pids):
    """(user, system) seconds of the processes."""
    user = system = 0
    for pid in pids:
        try:
            with open("/proc/%d/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        user += int(fields[11])
        system += int(fields[12])
    return user / TICK, system / TICK


def segments(parent, shm="/dev/shm"):
    """The segment files of the server whose parent process is parent, as it names them;
    shm: its /dev/shm as this process reaches it."""
    folders = [n for n in os.listdir(shm)
               if re.fullmatch(r"orvane\.[0-9a-f]{16}\.%d\.[0-9a-f]{32}" % parent, n)]
    return sorted(os.path.join("/dev/shm", f, n) for f in folders
                  for n in os.listdir(os.path.join(shm, f)))


def mapped_segments(pid):
    """The segment files process pid maps (without the " (deleted)" of a removed one)."""
    try:
        with open("/proc/%d/maps" % pid) as f:
            return {line.split(None, 5)[5].rstrip("\n").split(" (deleted)")[0]
                    for line in f if "/dev/shm/orvane." in line}
    except OSError:
        return set()


def reload_once(parent, live, request, timeout=300, shm="/dev/shm"):
    """Makes the server whose parent is parent take its database file live again: touches
    it, waits until the parent has published the new copy and every server process that maps
    a version maps that one alone (each takes it up within a second, requests or none), then
    sends request(). A process maps a new version once, in its first request after the
    reload or in its watchdog thread, whichever comes first: here the thread does, so that
    the requests measured after it are charged only what every request costs."""
    deadline = time.monotonic() + timeout
    while len(segments(parent, shm)) != 1:  # the start-up copy
        if time.monotonic() > deadline:
            raise RuntimeError("no segment of the start-up copy")
        time.sleep(0.1)
    before = segments(parent, shm)
    now = time.time_ns()
    os.utime(live, ns=(now, now))
    while True:
        seen = segments(parent, shm)
        if len(seen) == 1 and seen != before:
            break
        if time.monotonic() > deadline:
            raise RuntimeError("the server did not reload %s" % live)
        time.sleep(0.1)
    while True:
        maps = [mapped_segments(pid) for pid in server_processes(parent)]
        if seen[0] in set().union(*maps) and all(m <= set(seen) for m in maps):
            break
        if time.monotonic() > deadline:
            raise RuntimeError("the server's processes did not take up %s" % seen[0])
        time.sleep(0.1)
    request()


def one_run(h, root, body, seconds, script, env):
    server = h.Httpd(root, body + SERVER_LIMITS, mpm="event", shm=own_shm(body)).start()
    try:
        url = "http://127.0.0.1:%d/index.txt" % root.port
        if reloading(body):
            live = re.search(r"OrvaneDBFile (\S+)", body).group(1)
            reload_once(server.pid(), live, lambda: server.request("/index.txt"),
                        shm=server.shm_path())
        # A short warm-up lets every worker start and touch its first pages.
        subprocess.run(["wrk", "-t4", "-c64", "-d1s", "-s", script, url], env=env,
                       capture_output=True, check=True)
        time.sleep(0.2)
        pids = server_processes(server.pid())
        before = cpu_seconds(pids)
        out = subprocess.run(["wrk", "-t4", "-c64", "-d%ds" % seconds, "-s", script, url],
                             env=env, capture_output=True, text=True, check=True).stdout
        after = cpu_seconds(pids)
    finally:
        server.stop()
    figures = h.wrk_figures(out)
    if figures is None:
        raise RuntimeError("wrk gave no figures:\n" + out)
    requests = figures["requests"]
    # A few reads cut off when wrk closes its connections at the end are no failure.
    if figures["non2xx"] or figures["errors"] > requests // 1000:
        raise RuntimeError("wrk saw failures:\n" + out)
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    return {"user_us": (after[0] - before[0]) / requests * 1e6,
            "system_us": (after[1] - before[1]) / requests * 1e6,
            "rate": rate, "requests": requests}


def profile(build, body, addresses, seconds, out_prefix):
    """perf record of every server process under wrk; writes OUT_PREFIX.data and the report
    of the hottest symbols to OUT_PREFIX.txt, and returns the report's text."""
    h = harness(build)
    script = h.WRK_SCRIPT
    env = dict(os.environ, WRK_ADDRESSES=addresses)
    root = h.Root()
    try:
        root.write("htdocs/index.txt", "ok\n")
        server = h.Httpd(root, body + SERVER_LIMITS, mpm="event").start()
        try:
            url = "http://127.0.0.1:%d/index.txt" % root.port
            subprocess.run(["wrk", "-t4", "-c64", "-d1s", "-s", script, url], env=env,
                           capture_output=True, check=True)
            pids = ",".join(str(p) for p in server_processes(server.pid()))
            perf = subprocess.Popen(["perf", "record", "-q", "-F", "2000", "-g", "-p", pids,
                                     "-o", out_prefix + ".data", "--", "sleep", str(seconds)],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            subprocess.run(["wrk", "-t4", "-c64", "-d%ds" % (seconds + 1), "-s", script, url],
                           env=env, capture_output=True, check=True)
            perf.wait()
        finally:
            server.stop()
    finally:
        root.remove()
    report = subprocess.run(["perf", "report", "-i", out_prefix + ".data", "--no-children",
                             "--sort", "dso,symbol", "--stdio", "-g", "none",
                             "--percent-limit", "0.7"],
                            capture_output=True, text=True).stdout
    with open(out_prefix + ".txt", "w") as f:
        f.write(report)
    return report


def callgrind(build, body, addresses, requests, out_prefix, mpm="prefork"):
    """apache2 -X under callgrind with mpm serving requests keep-alive requests (one
    connection, the addresses in turn); returns callgrind_annotate's inclusive report, also
    written to OUT_PREFIX.txt. Instruction counts do not suffer from the machine's noise.

    Under prefork -X the server is one thread until a module starts one; under event it has a
    listener and workers whatever the modules do. Once a process has a second thread, glibc
    wraps each system call that can be cancelled (about ten per request here) in calls that
    check for cancellation, so under prefork a module's thread costs every request those, and
    under event every configuration pays them."""
    import http.client
    h = harness(build)
    root = h.Root()
    out = os.path.join(root.path, "callgrind.out")
    # When root, the whole server runs as nobody: valgrind writes its counts after the
    # server has given up root, into a file it made before.
    become = []
    if os.geteuid() == 0:
        become = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]
        for d in ("", "logs", "run"):
            os.chmod(root.file(d), 0o777)
    try:
        root.write("htdocs/index.txt", "ok\n")
        conf = root.config(body + "KeepAlive On\nMaxKeepAliveRequests 0\nEnableMMAP off\n",
                           mpm=mpm)
        server = subprocess.Popen(become + ["valgrind", "--tool=callgrind",
                                            "--callgrind-out-file=" + out,
                                   h.APACHE, "-X", "-f", conf], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 60
            while True:
                try:
                    connection = http.client.HTTPConnection("127.0.0.1", root.port, timeout=30)
                    connection.request("GET", "/index.txt")
                    connection.getresponse().read()
                    break
                except OSError:
                    if time.monotonic() > deadline:
                        raise
                    time.sleep(0.5)
            def request():
                # The server closes the idle connection while the copy is made.
                connection.close()
                connection.request("GET", "/index.txt")
                connection.getresponse().read()
            # Every configuration serves the same requests on as many connections before the
            # measured ones, so that reloading on is charged only for what the reload adds.
            if reloading(body):
                live = re.search(r"OrvaneDBFile (\S+)", body).group(1)
                reload_once(server.pid, live, request)
            else:
                request()
            with open(addresses) as f:
                lines = [line.strip() for line in f][:requests]
            for address in lines:
                connection.request("GET", "/index.txt", headers={"X-Forwarded-For": address})
                connection.getresponse().read()
            connection.close()
        finally:
            server.terminate()
            server.wait(timeout=120)
        shutil.copyfile(out, out_prefix + ".out")
    finally:
        root.remove()
    report = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--threshold=100",
                             out_prefix + ".out"],
                            capture_output=True, text=True).stdout
    with open(out_prefix + ".txt", "w") as f:
        f.write(report)
    return report


def live_copy(database, folder):
    """A copy of database in folder, readable by the server's children, for a server that
    reloads it."""
    live = os.path.join(folder, "live.bin")
    shutil.copyfile(database, live)
    os.chmod(live, 0o644)
    return live


def measure(build, database, addresses, seconds=10, rounds=3, log=sys.stderr, small=None,
            mmdb=None, peers=None, reload=True, only=None):
    """{configuration: {"runs": [...], "user_us", "system_us", "rate"}} (medians). small: a
    second, small database, also measured with mod_orvane; mmdb: the same ranges as database,
    for mod_maxminddb; peers: build_peers(); reload: also the configurations with reloading
    on; only: the names of the configurations to measure, when not all."""
    h = harness(build)
    script = h.WRK_SCRIPT
    env = dict(os.environ, WRK_ADDRESSES=addresses)
    root = h.Root()
    results = {}
    try:
        root.write("htdocs/index.txt", "ok\n")
        live = live_copy(database, root.path) if reload else None
        configs = configurations(database, small, mmdb, peers, live)
        if not os.path.exists(GEOIP_MODULE):
            configs = [c for c in configs if c[0] != "geoip"]
        if only is not None:
            configs = [c for c in configs if c[0] in only]
        for r in range(rounds):
            order = configs[r % len(configs):] + configs[:r % len(configs)]
            for name, body in order:
                run = one_run(h, root, body, seconds, script, env)
                results.setdefault(name, {"runs": []})["runs"].append(run)
                print("apache round %d %-10s %8.0f req/s  user %.2f us  system %.2f us" % (
                    r + 1, name, run["rate"], run["user_us"], run["system_us"]),
                    file=log, flush=True)
    finally:
        root.remove()
    for entry in results.values():
        for key in ("user_us", "system_us", "rate"):
            entry[key] = statistics.median(run[key] for run in entry["runs"])
    return results


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    build = os.path.abspath(args[0] if args else os.path.join(SOURCE, "build"))
    seconds = int(args[1]) if len(args) > 1 else 10
    h = harness(build)
    root = h.Root()
    try:
        real = root.file("real.bin")
        subprocess.run([os.path.join(SOURCE, "scripts", "build-real-db.sh"), real], check=True,
                       env=os.environ,
                       stdout=subprocess.DEVNULL)
        os.chmod(real, 0o644)
        rng = random.Random(5)
        lines = ["%d.%d.%d.%d" % tuple(rng.randrange(1, 224) for _ in range(4))
                 for _ in range(100000)]
        addresses = root.write("addresses.txt", "\n".join(lines) + "\n")
        results = measure(build, real, addresses, seconds, rounds=2)
    finally:
        root.remove()
    off = results["off"]
    print("%-10s %12s %14s %14s" % ("config", "requests/s", "user us/req", "system us/req"))
    for name, entry in results.items():
        print("%-10s %12.0f %14.2f %14.2f   added user %+.2f us" % (
            name, entry["rate"], entry["user_us"], entry["system_us"],
            entry["user_us"] - off["user_us"]))


if __name__ == "__main__":
    main()

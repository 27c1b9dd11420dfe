#!/usr/bin/python3
"""Throughput of Apache with mod_orvane, under wrk, on 127.0.0.1.

Serves a 3-byte static file with KeepAlive, event MPM, and sends every request a random client
address in X-Forwarded-For (OrvaneDetectProxy On). Configurations:
  baseline      no geolocation module
  orvane-type1  mod_orvane, the real-data type 1 database (about 690,000 ranges)
  orvane-type26 mod_orvane, a generated type 26 database (200,000 ranges, 25 fields)
  geoip         Debian's mod_geoip with its country database in MemoryCache, for comparison
                (installs libapache2-mod-geoip and geoip-database when missing)

Usage: bench/apache_bench.py BUILD_DIR [SECONDS] [--no-geoip]
Prints requests per second and latency per configuration. A benchmark, not a test.
"""

import os
import random
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    build = os.path.abspath(args[0] if args else os.path.join(SOURCE, "build"))
    seconds = int(args[1]) if len(args) > 1 else 10
    with_geoip = "--no-geoip" not in sys.argv
    os.environ["ORVANE_MODULE_FILE"] = os.path.join(build, "module", "mod_orvane.so")
    os.environ["ORVANE_BUILD_TOOL"] = os.path.join(build, "tools", "orvane-build")
    sys.path.insert(0, os.path.join(SOURCE, "tests", "harness"))
    import orvane_httpd as h

    root = h.Root()
    try:
        root.write("htdocs/index.txt", "ok\n")
        real = root.file("real.bin")
        subprocess.run([os.path.join(SOURCE, "scripts", "build-real-db.sh"), real], check=True,
                       env=os.environ,
                       stdout=subprocess.DEVNULL)
        os.chmod(real, 0o644)
        wide = write_type26(h, root)

        configurations = [
            ("baseline", ""),
            ("orvane-type1", orvane_body(real)),
            ("orvane-type26", orvane_body(wide)),
        ]
        if with_geoip and install_geoip():
            configurations.append(("geoip", GEOIP_BODY))

        print("%-14s %12s %10s %10s" % ("configuration", "requests/s", "avg", "p99"))
        for name, body in configurations:
            print("%-14s %12s %10s %10s" % ((name,) + run(h, root, body, seconds)), flush=True)
    finally:
        root.remove()


def orvane_body(path):
    return ("OrvaneEnable On\nOrvaneDBFile %s\nOrvaneDetectProxy On\n" % path)


GEOIP_BODY = ("LoadModule geoip_module /usr/lib/apache2/modules/mod_geoip.so\n"
              "GeoIPEnable On\nGeoIPDBFile /usr/share/GeoIP/GeoIP.dat MemoryCache\n"
              "GeoIPScanProxyHeaders On\n")

SERVER_LIMITS = ("KeepAlive On\nMaxKeepAliveRequests 0\n"
                 "StartServers 4\nServerLimit 4\nThreadsPerChild 32\nMinSpareThreads 32\n"
                 "MaxSpareThreads 128\nMaxRequestWorkers 128\n")


def write_type26(h, root):
    rng = random.Random(5)
    ranges = []
    step = (1 << 32) // 200000
    for i in range(200000):
        values = {c: "%s %d" % (c, rng.randrange(500)) for c in h.type_columns(26)}
        values["country_short"] = "C%d" % rng.randrange(10)
        values["latitude"] = "%.4f" % rng.uniform(-90, 90)
        values["longitude"] = "%.4f" % rng.uniform(-180, 180)
        values["elevation"] = str(rng.randrange(3000))
        ranges.append((i * step, i * step + step - 1, values))
    return h.write_database(root.file("wide.bin"), 26, ranges)


def install_geoip():
    have = all(os.path.exists(p) for p in ("/usr/lib/apache2/modules/mod_geoip.so",
                                           "/usr/share/GeoIP/GeoIP.dat"))
    if not have:
        sudo = [] if os.geteuid() == 0 else ["sudo"]
        r = subprocess.run(sudo + ["apt-get", "install", "-y", "-qq", "libapache2-mod-geoip",
                                   "geoip-database"], stdout=subprocess.DEVNULL,
                           env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
        have = r.returncode == 0
    return have


def run(h, root, body, seconds):
    # The server's own limits go after the harness's (a later directive wins).
    server = h.Httpd(root, body + SERVER_LIMITS, mpm="event").start()
    try:
        url = "http://127.0.0.1:%d/index.txt" % root.port
        lua = os.path.join(SOURCE, "tests", "harness", "wrk_addresses.lua")
        out = subprocess.run(["wrk", "-t4", "-c64", "-d%ds" % seconds, "--latency", "-s", lua,
                              url], capture_output=True, text=True, check=True).stdout
    finally:
        server.stop()
    rate = re.search(r"Requests/sec:\s+([\d.]+)", out).group(1)
    average = re.search(r"Latency\s+(\S+)", out).group(1)
    p99 = re.search(r"99%\s+(\S+)", out).group(1)
    non2xx = re.search(r"non2xx=(\d+)", out)
    if non2xx and int(non2xx.group(1)) != 0:
        rate += " (%s non-2xx)" % non2xx.group(1)
    return "%.0f" % float(rate), average, p99


if __name__ == "__main__":
    main()

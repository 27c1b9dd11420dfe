#!/usr/bin/env python3
"""The engine from Python and from the shell against python3-maxminddb on the DB-IP city
data (ours converted from the same MMDB files), measured side by side in one run:

  python  lookups per second from Python: the module orvane (memory, the seven fields of
          the comparison) against maxminddb's C extension (MODE_MMAP_EXT, Reader.get),
          each family on its own file and its own addresses
  batch   1,000,000 addresses end to end (process start, opening, output to a file):
          `orvane-lookup --format tsv` against a Python loop of maxminddb's get writing the
          same seven fields

    python_bench.py --build BUILD [--city CITY.bin --mmdb4 V4.mmdb --mmdb6 V6.mmdb]
                    [--lookups N] [--batch N] [--rounds R]

Without --city, the DB-IP files of scripts/fetch-dbip.sh, converted by BUILD's orvane-build
into BUILD/bench-data/dbip-city.bin (once; `make bench-python` runs it so).

Both run under Debian's /usr/bin/python3, which has python3-maxminddb; run_bench.py calls
measure() and prints the ratios with the other figures.
"""
import argparse
import json
import os
import random
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"
# The seven fields of the DB-IP comparisons (compare_bench's city7), ours and the peer's.
OURS = ("ORVANE_COUNTRY_SHORT", "ORVANE_REGION", "ORVANE_CITY", "ORVANE_LATITUDE",
        "ORVANE_LONGITUDE", "ORVANE_ZIPCODE", "ORVANE_TIMEZONE")
PEERS = ("country_code", "state1", "city", "latitude", "longitude", "postcode", "timezone")
FIELDS = "ip,country_short,region,city,latitude,longitude,zipcode,timezone"

# The peer's loop: what a log enrichment script over python3-maxminddb does.
PEER_LOOP = r"""
import sys, maxminddb, maxminddb.extension
fields = %r
r4 = maxminddb.open_database(sys.argv[1], maxminddb.MODE_MMAP_EXT)
r6 = maxminddb.open_database(sys.argv[2], maxminddb.MODE_MMAP_EXT)
empty = "\t" * len(fields)
with open(sys.argv[3]) as addresses, open(sys.argv[4], "w") as out:
    for line in addresses:
        a = line.strip()
        if not a:
            continue
        record = (r6 if ":" in a else r4).get(a)
        if record is None:
            out.write(a + empty + "\n")
        else:
            out.write(a + "\t" + "\t".join(str(record.get(k, "")) for k in fields) + "\n")
""" % (PEERS,)


def addresses(count, seed, ipv6_share):
    """Addresses spread over the allocated space: IPv4 below 224.0.0.0, IPv6 in 2000::/4."""
    rng = random.Random(seed)
    out = []
    for _ in range(count):
        if rng.random() < ipv6_share:
            out.append("2%03x:%x:%x::%x" % (rng.randrange(0x1000), rng.randrange(65536),
                                            rng.randrange(65536), rng.randrange(65536)))
        else:
            out.append("%d.%d.%d.%d" % (rng.randrange(1, 224), rng.randrange(256),
                                        rng.randrange(256), rng.randrange(256)))
    return out


def worker(opts):
    """In /usr/bin/python3: lookups per second of both, per family, best of the rounds."""
    import maxminddb
    import maxminddb.extension  # noqa: F401  the C extension, not the pure Python reader
    import orvane
    result = {}
    for family, share, mmdb in (("ipv4", 0.0, opts.mmdb4), ("ipv6", 1.0, opts.mmdb6)):
        texts = addresses(opts.lookups, 4 if share == 0 else 6, share)
        ours = orvane.open(opts.city, mode="memory", fields=OURS)
        peer = maxminddb.open_database(mmdb, maxminddb.MODE_MMAP_EXT)
        found = [sum(ours.lookup(a) is not None for a in texts[:1000]),
                 sum(peer.get(a) is not None for a in texts[:1000])]
        times = {"ours": [], "peer": []}
        for _ in range(opts.rounds):
            for name, lookup in (("ours", ours.lookup), ("peer", peer.get)):
                start = time.perf_counter()
                for a in texts:
                    lookup(a)
                times[name].append(time.perf_counter() - start)
        result[family] = {name: len(texts) / min(t) for name, t in times.items()}
        result[family]["found_of_1000"] = found
        ours.close()
        peer.close()
    print(json.dumps(result))


def measure(lookup_tool, city, mmdb4, mmdb6, work, lookups=200000, batch=1000000, rounds=3,
            module_dir=None):
    """Both comparisons; {"python": {family: {"ours", "peer"} lookups/s}, "batch": {"ours",
    "peer": seconds, "lines": n}}."""
    env = dict(os.environ)
    if module_dir:
        env["PYTHONPATH"] = module_dir + os.pathsep + env.get("PYTHONPATH", "")
    shown = subprocess.run([PYTHON, os.path.abspath(__file__), "--worker", "--city", city,
                            "--mmdb4", mmdb4, "--mmdb6", mmdb6, "--lookups", str(lookups),
                            "--rounds", str(rounds)], env=env, check=True, capture_output=True,
                           text=True).stdout
    python = json.loads(shown)

    os.makedirs(work, exist_ok=True)
    listing = os.path.join(work, "batch-%d.txt" % batch)
    if not os.path.exists(listing):
        with open(listing + ".part", "w") as f:
            f.write("\n".join(addresses(batch, 29, 0.2)) + "\n")
        os.rename(listing + ".part", listing)
    peer_script = os.path.join(work, "peer_loop.py")
    with open(peer_script, "w") as f:
        f.write(PEER_LOOP)
    commands = {
        "ours": [lookup_tool, "--format", "tsv", "--fields", FIELDS, "--input", listing, city],
        "peer": [PYTHON, peer_script, mmdb4, mmdb6, listing],
    }
    times = {"ours": [], "peer": []}
    lines = {}
    for _ in range(rounds):
        for name, command in commands.items():
            out = os.path.join(work, "batch-%s.tsv" % name)
            start = time.monotonic()
            with open(out, "w") as f:
                subprocess.run(command + ([out] if name == "peer" else []),
                               stdout=f if name == "ours" else subprocess.DEVNULL, check=False)
            times[name].append(time.monotonic() - start)
            with open(out, "rb") as f:
                lines[name] = sum(1 for _ in f)
    return {"python": python,
            "batch": {"ours": statistics.median(times["ours"]),
                      "peer": statistics.median(times["peer"]), "addresses": batch,
                      "lines": lines}}


def dbip_city(build):
    """The DB-IP city MMDB pair and its conversion, made once in BUILD/bench-data/."""
    source = os.path.dirname(HERE)
    folder = subprocess.run([os.path.join(source, "scripts", "fetch-dbip.sh")], check=True,
                            capture_output=True, text=True).stdout.strip()
    mmdb4, mmdb6 = (os.path.join(folder, "dbip-city-ipv%d.mmdb" % f) for f in (4, 6))
    city = os.path.join(build, "bench-data", "dbip-city.bin")
    if not os.path.exists(city) or os.path.getmtime(city) < os.path.getmtime(mmdb4):
        os.makedirs(os.path.dirname(city), exist_ok=True)
        subprocess.run([os.path.join(build, "tools", "orvane-build"), mmdb4, mmdb6, city],
                       check=True, stdout=subprocess.DEVNULL)
    return city, mmdb4, mmdb6


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    p.add_argument("--build")
    p.add_argument("--city")
    p.add_argument("--mmdb4")
    p.add_argument("--mmdb6")
    p.add_argument("--lookups", type=int, default=200000)
    p.add_argument("--batch", type=int, default=1000000)
    p.add_argument("--rounds", type=int, default=3)
    opts = p.parse_args()
    if opts.worker:
        worker(opts)
        return
    build = os.path.abspath(opts.build)
    if opts.city is None:
        opts.city, opts.mmdb4, opts.mmdb6 = dbip_city(build)
    result = measure(os.path.join(build, "tools", "orvane-lookup"), opts.city, opts.mmdb4,
                     opts.mmdb6, os.path.join(build, "bench-data"), opts.lookups, opts.batch,
                     opts.rounds, os.path.join(build, "python"))
    print(json.dumps(result, indent=1))


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Times orvane-build on generated CSV inputs of 1 and 5 million ranges (80% IPv4 as dotted
texts, 20% IPv6 texts, small gaps between ranges, 250 countries) and compares each build
with reading and checking the same input alone (orvane-build --check). Not a test: run it
with `cmake --build BUILD --target build_bench` or directly:

    bench/build_bench.py --build BUILD/tools/orvane-build [--rows 1000000,5000000] [--type 1]
"""
import argparse
import ipaddress
import os
import random
import subprocess
import sys
import tempfile
import time


def generate(path, rows, db_type, seed=1):
    rng = random.Random(seed)
    countries = [(chr(65 + i // 26) + chr(65 + i % 26), "Country number %d" % i)
                 for i in range(250)]
    v4_rows = rows * 4 // 5
    # IPv4 ranges of up to 700 addresses fit below 2^32 for 5 million rows.
    span = max(1, min(700, (2 ** 32 - 1) // max(1, v4_rows) - 4))
    with open(path, "w") as out:
        buffer = []
        at = 0
        for i in range(rows):
            if i == v4_rows:
                at = int(ipaddress.IPv6Address("2001:db8::"))
            at += rng.randint(0, 3)
            end = at + rng.randint(0, span if i < v4_rows else 2 ** 64)
            if i < v4_rows:
                first, last = str(ipaddress.IPv4Address(at)), str(ipaddress.IPv4Address(end))
            else:
                first, last = str(ipaddress.IPv6Address(at)), str(ipaddress.IPv6Address(end))
            short, name = countries[(i * 7919) % 250]
            fields = [first, last, short, name]
            if db_type == 5:
                fields += ["Region %d" % (i % 1000), "City %d" % (i % 20000),
                           "%.4f" % rng.uniform(-90, 90), "%.4f" % rng.uniform(-180, 180)]
            buffer.append(",".join(fields) + "\n")
            at = end + 1
            if len(buffer) >= 100000:
                out.write("".join(buffer))
                buffer.clear()
        out.write("".join(buffer))


def timed(args):
    start = time.perf_counter()
    done = subprocess.run(args, capture_output=True)
    seconds = time.perf_counter() - start
    if done.returncode != 0:
        sys.exit("failed: %s\n%s" % (" ".join(args), done.stderr.decode()))
    return seconds


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True, help="path of orvane-build")
    parser.add_argument("--rows", default="1000000,5000000")
    parser.add_argument("--type", type=int, default=1, choices=(1, 5))
    parser.add_argument("--repeat", type=int, default=3, help="best of this many runs")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="orvane-build-bench-") as folder:
        print("%10s %9s %10s %10s %12s %12s" % ("rows", "input MB", "check s", "build s",
                                                 "rows/s", "output MB"))
        for rows in (int(r) for r in args.rows.split(",")):
            source = os.path.join(folder, "in.csv")
            out = os.path.join(folder, "out.bin")
            generate(source, rows, args.type)
            with open(source, "rb") as f:  # warm the page cache: time parsing, not the disk
                while f.read(1 << 24):
                    pass
            base = [args.build, "--type", str(args.type)]
            check = min(timed(base + ["--check", source]) for _ in range(args.repeat))
            build = min(timed(base + [source, out]) for _ in range(args.repeat))
            print("%10d %9.1f %10.2f %10.2f %12.0f %12.1f" % (
                rows, os.path.getsize(source) / 1e6, check, build, rows / build,
                os.path.getsize(out) / 1e6))
            os.remove(source)
            os.remove(out)
    print("check: read, parse and check the CSV, and add every range to the writer;"
          " build: the same, then lay the file out and write it")


if __name__ == "__main__":
    main()

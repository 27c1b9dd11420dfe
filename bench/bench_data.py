#!/usr/bin/env python3
"""Inputs of `make bench`, each written once as two files that hold the same ranges and texts:
a CSV for orvane-build and a records/ranges pair for bench/write_mmdb.pl.

  bench_data.py wide OUT_PREFIX --ipv4 N --ipv6 N [--records N]
      a type 26 data set: N IPv4 and N IPv6 ranges of CIDR-aligned sizes (as real
      allocations are), each pointing at one of --records full rows with texts of
      realistic shape (country names from iso-codes, made-up cities, ISPs, ASNs...)
  bench_data.py country OUT_PREFIX
      the real type 1 country data of scripts/real-data-csv.py
  bench_data.py load OUT_PREFIX --mib N
      a type 26 CSV whose database is about N MiB, for the start-up measurement

Writes OUT_PREFIX.csv (orvane-build's columns) and, except for load, OUT_PREFIX.records
(id TAB field=value...) and OUT_PREFIX.ranges (first TAB last TAB id).
"""
import argparse
import csv
import ipaddress
import json
import os
import random
import socket
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)

# orvane-build's type 26 columns after from,to.
WIDE_COLUMNS = [
    "country_short", "country_long", "region", "city", "latitude", "longitude", "zipcode",
    "timezone", "isp", "domain", "netspeed", "iddcode", "areacode", "weatherstationcode",
    "weatherstationname", "mcc", "mnc", "mobilebrand", "elevation", "usagetype",
    "addresstype", "category", "district", "asn", "as", "supplement_1", "supplement_2",
    "supplement_3"]
NUMBERS = {"latitude", "longitude", "elevation"}

SYLLABLES = ["ka", "lo", "mi", "ran", "ber", "ton", "vil", "sa", "no", "gre", "port", "ham",
             "dal", "ri", "os", "en", "burg", "ville", "ca", "tor", "wen", "lin", "mar", "sud"]


def countries():
    path = "/usr/share/iso-codes/json/iso_3166-1.json"
    with open(path) as f:
        entries = json.load(f)["3166-1"]
    return [(e["alpha_2"], e["name"]) for e in entries]


def word(rng, parts):
    return "".join(rng.choice(SYLLABLES) for _ in range(parts)).capitalize()


def wide_record(rng, country_list):
    code, name = rng.choice(country_list)
    city = word(rng, rng.randint(2, 4))
    isp = "%s %s" % (word(rng, 2), rng.choice(["Telecom", "Networks", "Cable", "Broadband",
                                              "Communications Ltd", "Internet Services"]))
    return {
        "country_short": code, "country_long": name,
        "region": "%s %s" % (word(rng, 2), rng.choice(["Province", "County", "Region", "State"])),
        "city": city,
        "latitude": "%.4f" % rng.uniform(-60, 70), "longitude": "%.4f" % rng.uniform(-180, 180),
        "zipcode": "%05d" % rng.randrange(100000),
        "timezone": "%+03d:%s" % (rng.randint(-11, 13), rng.choice(["00", "30"])),
        "isp": isp, "domain": "%s.%s" % (isp.split()[0].lower(), rng.choice(["com", "net"])),
        "netspeed": rng.choice(["DSL", "COMP", "T1", "SAT", "DIAL"]),
        "iddcode": str(rng.randint(1, 999)), "areacode": str(rng.randint(10, 999)),
        "weatherstationcode": "%s%s%04d" % (code, "XX", rng.randrange(10000)),
        "weatherstationname": city,
        "mcc": str(rng.randint(200, 750)), "mnc": "%02d" % rng.randrange(100),
        "mobilebrand": "%s Mobile" % word(rng, 2),
        "elevation": str(rng.randint(-20, 3500)),
        "usagetype": rng.choice(["ISP", "ISP/MOB", "COM", "DCH", "EDU", "MOB"]),
        "addresstype": rng.choice(["U", "A", "B", "M"]),
        "category": "IAB%d-%d" % (rng.randint(1, 26), rng.randint(1, 20)),
        "district": "%s District" % word(rng, 2),
        "asn": str(rng.randint(1000, 400000)), "as": isp,
        "supplement_1": "-", "supplement_2": "-", "supplement_3": "-",
    }


def aligned_ranges(rng, first, space, count, sizes):
    """count CIDR-aligned ranges from first on, each of a size from sizes (powers of two),
    with a gap now and then, all below first + space."""
    at = first
    end = first + space
    out = []
    for _ in range(count):
        size = rng.choice(sizes)
        at = (at + size - 1) // size * size
        if rng.random() < 0.05:
            at += size
        if at + size > end:
            raise SystemExit("the ranges do not fit: ask for fewer")
        out.append((at, at + size - 1))
        at += size
    return out


def write_records(prefix, records):
    with open(prefix + ".records", "w") as f:
        for i, record in enumerate(records):
            f.write("%d\t%s\n" % (i, "\t".join("%s=%s" % kv for kv in record.items())))


def wide(args):
    rng = random.Random(args.seed)
    country_list = countries()
    records = [wide_record(rng, country_list) for _ in range(args.records)]
    write_records(args.prefix, records)
    # Sizes whose mean lets the requested count fit the IPv4 space with room for gaps.
    mean = (1 << 32) // max(1, args.ipv4) * 3 // 4
    sizes4 = [s for s in (64, 128, 256, 512, 1024, 2048, 4096) if s <= max(64, mean)][-3:]
    v4 = aligned_ranges(rng, 0, 1 << 32, args.ipv4, sizes4)
    v6 = aligned_ranges(rng, 0x2a00 << 112, 1 << 112, args.ipv6, [1 << 80, 1 << 76, 1 << 72])
    prepared = [",".join(_csv(r[c]) for c in WIDE_COLUMNS) for r in records]
    texts = {4: lambda v: socket.inet_ntop(socket.AF_INET, v.to_bytes(4, "big")),
             6: lambda v: socket.inet_ntop(socket.AF_INET6, v.to_bytes(16, "big"))}
    with open(args.prefix + ".csv", "w") as out, open(args.prefix + ".ranges", "w") as ranges:
        lines, spans = [], []
        for family, table in ((4, v4), (6, v6)):
            text = texts[family]
            for first, last in table:
                r = rng.randrange(len(records))
                f, l = text(first), text(last)
                lines.append("%s,%s,%s\n" % (f, l, prepared[r]))
                spans.append("%s\t%s\t%d\n" % (f, l, r))
                if len(lines) >= 100000:
                    out.write("".join(lines))
                    ranges.write("".join(spans))
                    lines, spans = [], []
        out.write("".join(lines))
        ranges.write("".join(spans))


def _csv(text):
    return '"%s"' % text.replace('"', '""') if ("," in text or '"' in text) else text


def country(args):
    text = subprocess.run([sys.executable, os.path.join(SOURCE, "scripts", "real-data-csv.py")],
                          check=True, capture_output=True, text=True).stdout
    with open(args.prefix + ".csv", "w") as f:
        f.write(text)
    records, ids = [], {}
    with open(args.prefix + ".ranges", "w") as ranges:
        for first, last, short, name in csv.reader(text.splitlines()):
            if first == "from":
                continue
            if first.isdigit():  # IPv4 rows may come as decimal integers
                first = str(ipaddress.IPv4Address(int(first)))
                last = str(ipaddress.IPv4Address(int(last)))
            key = (short, name)
            if key not in ids:
                ids[key] = len(records)
                records.append({"country_short": short, "country_long": name})
            ranges.write("%s\t%s\t%d\n" % (first, last, ids[key]))
    write_records(args.prefix, records)


def load(args):
    # Type 26 IPv4 rows are 112 bytes; a few texts besides.
    rows = args.mib * (1 << 20) // 112
    step = (1 << 32) // rows
    rng = random.Random(args.seed)
    country_list = countries()
    records = [wide_record(rng, country_list) for _ in range(1000)]
    prepared = [",".join(_csv(r[c]) for c in WIDE_COLUMNS) for r in records]
    with open(args.prefix + ".csv", "w") as out:
        lines = []
        for i in range(rows):
            lines.append("%d,%d,%s\n" % (i * step, i * step + step - 1, prepared[i % 1000]))
            if len(lines) >= 200000:
                out.write("".join(lines))
                lines = []
        out.write("".join(lines))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("kind", choices=("wide", "country", "load"))
    parser.add_argument("prefix")
    parser.add_argument("--ipv4", type=int, default=5000000)
    parser.add_argument("--ipv6", type=int, default=1000000)
    parser.add_argument("--records", type=int, default=100000)
    parser.add_argument("--mib", type=int, default=1024)
    parser.add_argument("--seed", type=int, default=26)
    args = parser.parse_args()
    {"wide": wide, "country": country, "load": load}[args.kind](args)


if __name__ == "__main__":
    main()

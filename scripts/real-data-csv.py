#!/usr/bin/env python3
"""Writes the CSV of a type 1 database (from,to,country_short,country_long) built from
Debian's real data: the range-to-country tables of tor-geoipdb (IPv4 ranges as decimal
integers, IPv6 ranges as address texts) and the English country names of iso-codes.

Usage: real-data-csv.py [--geoip FILE] [--geoip6 FILE] [--iso-codes DIR] > ranges.csv
"""
import argparse
import csv
import json
import os
import sys

# Codes the tables use that ISO 3166-1 does not assign (registry regions, reserved and
# withdrawn codes, placeholders). Anything else unknown is named after its code.
SPECIAL_NAMES = {
    "??": "Unknown",
    "ZZ": "Unknown",
    "EU": "European Union",
    "AP": "Asia/Pacific Region",
    "A1": "Anonymous Proxy",
    "A2": "Satellite Provider",
    "O1": "Other Country",
    "UK": "United Kingdom",
    "SU": "Soviet Union",
    "CS": "Serbia and Montenegro",
    "AN": "Netherlands Antilles",
    "YU": "Yugoslavia",
    "UN": "United Nations",
    "XK": "Kosovo",
}


def country_names(iso_dir):
    with open(os.path.join(iso_dir, "iso_3166-1.json"), encoding="utf-8") as f:
        entries = json.load(f)["3166-1"]
    return {e["alpha_2"]: e["name"] for e in entries}


def long_name(code, names):
    if code in names:
        return names[code]
    if code in SPECIAL_NAMES:
        return SPECIAL_NAMES[code]
    return "Unknown (" + code + ")"


def ranges(path):
    """(from, to, code) of each data line; '#' lines are comments."""
    with open(path, encoding="ascii") as f:
        for number, line in enumerate(f, 1):
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            parts = line.split(",")
            if len(parts) != 3:
                sys.exit("%s:%d: expected from,to,country" % (path, number))
            yield parts


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--geoip", default="/usr/share/tor/geoip")
    parser.add_argument("--geoip6", default="/usr/share/tor/geoip6")
    parser.add_argument("--iso-codes", default="/usr/share/iso-codes/json")
    args = parser.parse_args()

    names = country_names(args.iso_codes)
    out = csv.writer(sys.stdout, lineterminator="\n")
    out.writerow(["from", "to", "country_short", "country_long"])
    for path in (args.geoip, args.geoip6):
        for start, end, code in ranges(path):
            out.writerow([start, end, code, long_name(code, names)])


if __name__ == "__main__":
    main()

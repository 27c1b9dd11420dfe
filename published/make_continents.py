#!/usr/bin/env python3
"""Writes the continent of each two-letter country code as a C++ table, from CLDR's territory
containment (supplementalData.xml of Debian's unicode-cldr-core).

    make_continents.py SUPPLEMENTAL_DATA.xml OUTPUT.cpp

CLDR places each territory in UN M49 regions; the continent is the region of the seven
continents it lies in. Groupings (the European Union, the Eurozone, the United Nations, Latin
America, Sub-Saharan Africa) are not places and are not followed, except North America (003),
which is CLDR's grouping of the three regions north of South America. Deprecated codes (SU,
YU, AN, ...) keep the region CLDR gives them. Codes of no region (EU, AP, A1, A2, O1, ZZ)
get none."""

import sys
import xml.etree.ElementTree as ElementTree

# The seven continents as UN M49 regions. Antarctica is no M49 region of CLDR's tree (it
# places AQ in Outlying Oceania): its one territory is looked for by its code.
CONTINENTS = {"002": "AF", "142": "AS", "150": "EU", "009": "OC", "003": "NA", "005": "SA"}
ANTARCTICA = "AQ"


def main():
    source, output = sys.argv[1], sys.argv[2]
    root = ElementTree.parse(source).getroot()
    parents = {}  # region or territory -> the regions that contain it
    regions = {group.get("type") for group in root.iter("group")}
    for group in root.iter("group"):
        grouping = group.get("status") == "grouping" or group.get("grouping") == "true"
        if grouping and group.get("type") not in CONTINENTS:
            continue
        for part in group.get("contains").split():
            parents.setdefault(part, []).append(group.get("type"))

    def continents_of(code, seen=()):
        if code in CONTINENTS:
            return {CONTINENTS[code]}
        found = set()
        for parent in parents.get(code, []):
            if parent not in seen:
                found |= continents_of(parent, seen + (code,))
        return found

    table = {}
    for code in parents:
        if len(code) != 2 or not code.isalpha() or code in regions:
            continue  # a region (001, QO), not a territory
        found = {"AN"} if code == ANTARCTICA else continents_of(code)
        if len(found) > 1:
            sys.exit("%s: %s lies in %s" % (source, code, ", ".join(sorted(found))))
        if found:
            table[code] = found.pop()
    if len(table) < 200:
        sys.exit("%s: only %d territories in a continent" % (source, len(table)))

    rows = []
    for first in range(26):
        row = []
        for second in range(26):
            code = chr(65 + first) + chr(65 + second)
            row.append('"%s"' % table.get(code, ""))
        rows.append("    " + ", ".join(row) + ",  // " + chr(65 + first))
    with open(output, "w", encoding="ascii") as out:
        out.write("// Written by published/make_continents.py from %s: do not edit.\n" % source)
        out.write('#include "published/continent_code.h"\n\n')
        out.write("// [first letter][second letter] of the country code; \"\" for none.\n")
        out.write("const char orvane_continents[26 * 26][3] = {\n")
        out.write("\n".join(rows) + "\n};\n")
        out.write("const int orvane_continent_territories = %d;\n" % len(table))


if __name__ == "__main__":
    main()

#!/usr/bin/env bash
# Builds a type 1 database (IPv4 and IPv6, country code and English name) from Debian's
# tor-geoipdb and iso-codes data.
#
#   scripts/build-real-db.sh OUT.bin
#
# orvane-build is taken from $ORVANE_BUILD_TOOL, else from build/tools/ of this checkout.
set -euo pipefail

. "$(dirname "$0")/database-script-start.sh" "$@"
for f in /usr/share/tor/geoip /usr/share/tor/geoip6 /usr/share/iso-codes/json/iso_3166-1.json; do
  if [ ! -r "$f" ]; then
    echo "$0: $f is missing (scripts/install-deps.sh installs tor-geoipdb and iso-codes)" >&2
    exit 2
  fi
done

python3 "$root/scripts/real-data-csv.py" | "$builder" --type 1 - "$1"

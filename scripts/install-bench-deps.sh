#!/usr/bin/env bash
# Installs what `make bench` measures against and with, when any is missing: libmaxminddb and
# the MMDB writer (the same data in the other format), libGeoIP with its country data and
# Debian's mod_geoip, wrk, gnuplot for the chart, valgrind and perf for the profiles.
set -euo pipefail

packages=(
  libmaxminddb-dev libmaxmind-db-writer-perl
  libgeoip-dev geoip-database libapache2-mod-geoip
  wrk gnuplot-nox valgrind linux-perf util-linux
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 update -qq
"${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends \
  "${missing[@]}"

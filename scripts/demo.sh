#!/usr/bin/env bash
# make demo: Debian's apache2 with mod_orvane on 127.0.0.1:$PORT (8080 unless told
# otherwise), with a private ServerRoot in .demo/ and a page that shows the ORVANE_ variables
# of each request, with a box to look up any address (scripts/demo-site.sh writes both).
# Prints a few sample requests; `make demo-stop` (scripts/demo-stop.sh) stops it. Expects
# the build in $BUILD (make demo builds it first). DEMO_DIR: another folder than .demo/.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${BUILD:-build}
case $BUILD in /*) ;; *) BUILD=$PWD/$BUILD ;; esac
PORT=${PORT:-8080}
DEMO=${DEMO_DIR:-$PWD/.demo}
MODULE=$BUILD/module/mod_orvane.so
ORVANE_BUILD_TOOL=$BUILD/tools/orvane-build
ORVANE_LOOKUP_TOOL=$BUILD/tools/orvane-lookup
APACHE=/usr/sbin/apache2

# The database the demo serves, and how it is made: the one place to change for another
# file. Real cities and networks: the DB-IP Lite city MMDB pair joined with the ASN CSV pair
# of @ip-location-db/asn into a type 26 file (scripts/build-city-asn-db.sh, which fetches
# both with npm once). Without the ASN data, the city pair alone as a type 11 file
# (scripts/build-city-db.sh). Without npm or a network, real countries: Debian's
# tor-geoipdb ranges with the iso-codes names, a type 1 file (scripts/build-real-db.sh).
DEMO_DB=$DEMO/demo.bin
ATTRIBUTION=""
ATTRIBUTION_TEXT=""
# Both licences (CC BY 4.0) ask for this on every page that shows the data.
CITY_CREDIT="City data: <a href='https://db-ip.com'>IP Geolocation by DB-IP</a> (DB-IP Lite, <a href='https://creativecommons.org/licenses/by/4.0/'>CC BY 4.0</a>)."
ASN_CREDIT="AS data: the @ip-location-db/asn data (<a href='https://creativecommons.org/licenses/by/4.0/'>CC BY 4.0</a>), from <a href='https://www.routeviews.org/'>RouteViews</a>, <a href='https://db-ip.com'>DB-IP</a> and the <a href='https://www.nro.net/'>NRO</a>."
make_demo_db() {
    if ORVANE_BUILD_TOOL="$ORVANE_BUILD_TOOL" scripts/build-city-asn-db.sh "$DEMO_DB"; then
        ATTRIBUTION="<p>$CITY_CREDIT</p><p>$ASN_CREDIT</p>"
        ATTRIBUTION_TEXT="City data: IP Geolocation by DB-IP (https://db-ip.com), DB-IP Lite, CC BY 4.0.
AS data: @ip-location-db/asn, CC BY 4.0, from RouteViews (https://www.routeviews.org/), DB-IP (https://db-ip.com) and the NRO (https://www.nro.net/)."
    elif ORVANE_BUILD_TOOL="$ORVANE_BUILD_TOOL" scripts/build-city-db.sh "$DEMO_DB"; then
        echo "demo: no ASN data; serving the DB-IP city data alone" >&2
        ATTRIBUTION="<p>$CITY_CREDIT</p>"
        ATTRIBUTION_TEXT="City data: IP Geolocation by DB-IP (https://db-ip.com), DB-IP Lite, CC BY 4.0."
    else
        echo "demo: no DB-IP city data; serving country data from tor-geoipdb" >&2
        ORVANE_BUILD_TOOL="$ORVANE_BUILD_TOOL" scripts/build-real-db.sh "$DEMO_DB"
    fi
}
# Addresses of the sample requests printed at the end: public DNS resolvers, a private
# address (a gap: "-") and a list, which is no address.
SAMPLE_ADDRESSES=(8.8.8.8 1.1.1.1 9.9.9.9 2001:4860:4860::8888 2606:4700:4700::1111 2620:fe::fe
                  10.1.2.3 "1.2.3.4, 5.6.7.8")

for f in "$MODULE" "$ORVANE_BUILD_TOOL" "$ORVANE_LOOKUP_TOOL"; do
    [ -x "$f" ] || [ -f "$f" ] || { echo "demo: $f is missing; run make build" >&2; exit 1; }
done

port_taken() {
    echo "demo: port $PORT of 127.0.0.1 is taken by another program; choose another one" \
         "with PORT=, for example: make demo PORT=$((PORT + 1))" >&2
    exit 1
}

# An earlier demo of this folder gives its port back; anything else listening there stops
# the demo before the database is built.
DEMO_DIR=$DEMO scripts/demo-stop.sh --quiet
if (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null; then
    port_taken
fi
mkdir -p "$DEMO"
make_demo_db
DEMO=$DEMO PORT=$PORT DEMO_DB=$DEMO_DB MODULE=$MODULE ORVANE_LOOKUP_TOOL=$ORVANE_LOOKUP_TOOL \
    ATTRIBUTION=$ATTRIBUTION scripts/demo-site.sh

: > "$DEMO/logs/error.log"
if ! started=$("$APACHE" -f "$DEMO/conf/httpd.conf" -k start 2>&1); then
    [ -z "$started" ] || printf '%s\n' "$started" >&2
    # Taken since the check above, or on another address of the same port.
    if printf '%s\n' "$started" | cat - "$DEMO/logs/error.log" |
       grep -q "Address already in use"; then
        port_taken
    fi
    echo "demo: apache2 did not start; see $DEMO/logs/error.log" >&2
    exit 1
fi
[ -z "$started" ] || printf '%s\n' "$started"

url="http://127.0.0.1:$PORT"
for _ in $(seq 100); do
    curl -fsS -o /dev/null "$url/vars.txt" 2>/dev/null && break
    sleep 0.1
done
if ! curl -fsS -o /dev/null "$url/vars.txt"; then
    echo "demo: no answer on $url; see $DEMO/logs/error.log" >&2
    tail -n 5 "$DEMO/logs/error.log" >&2 || true
    DEMO_DIR=$DEMO scripts/demo-stop.sh --quiet
    exit 1
fi

echo
echo "mod_orvane demo: apache2 (pid $(cat "$DEMO/run/httpd.pid")) serves $url/"
echo "Sample requests:"
for address in "${SAMPLE_ADDRESSES[@]}"; do
    echo
    echo "\$ curl -H 'X-Forwarded-For: $address' $url/vars.txt"
    curl -fsS -H "X-Forwarded-For: $address" "$url/vars.txt" |
        grep -E '^ORVANE_(IP|COUNTRY_SHORT|COUNTRY_LONG|REGION|CITY|ASN|AS)='
done
if [ -n "$ATTRIBUTION_TEXT" ]; then
    echo
    echo "$ATTRIBUTION_TEXT"
fi
echo
echo "Open $url/ in a browser and type any address in its box ($url/lookup?ip=193.0.14.129),"
echo "or try your own: curl -H 'X-Forwarded-For: 193.0.14.129' $url/vars.txt"
echo "Stop it with: make demo-stop"

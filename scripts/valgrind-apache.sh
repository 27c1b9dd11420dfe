#!/usr/bin/env bash
# make valgrind: memcheck over apache2 -X with mod_orvane serving requests of every kind,
# and over apache2 -t refusing bad database files (scripts/valgrind_apache.py).
#   VALGRIND_ROUNDS (default 20): rounds of the request list; VALGRIND_KEEP_LOGS=DIR keeps
#   valgrind's logs there.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${VALGRIND_BUILD:-build-valgrind}
. scripts/apache-build.sh
exec python3 scripts/valgrind_apache.py "$@"

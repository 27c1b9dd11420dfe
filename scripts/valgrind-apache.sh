#!/usr/bin/env bash
# make valgrind: memcheck over apache2 -X with mod_orvane serving requests of every kind,
# and over apache2 -t refusing bad database files (scripts/valgrind_apache.py).
#   VALGRIND_ROUNDS (default 20): rounds of the request list; VALGRIND_KEEP_LOGS=DIR keeps
#   valgrind's logs there.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${VALGRIND_BUILD:-build-valgrind}
mkdir -p "$build"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANE_BUILD_BENCH=OFF \
    >"$build/configure.log" || { cat "$build/configure.log"; exit 1; }
cmake --build "$build" -j "$(nproc)" --target mod_orvane orvane-build

export ORVANE_MODULE_FILE="$PWD/$build/module/mod_orvane.so"
export ORVANE_BUILD_TOOL="$PWD/$build/tools/orvane-build"
exec python3 scripts/valgrind_apache.py "$@"

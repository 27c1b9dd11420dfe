#!/usr/bin/env bash
# make soak: mod_orvane in Debian's apache2 under wrk, then graceful restarts with the
# database replaced, once per MPM (scripts/soak.py says what is checked and printed).
#
#   scripts/soak.sh [event] [prefork]
#   SOAK_SECONDS (default 60): load time per MPM; SOAK_RESTARTS (default 50)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${SOAK_BUILD:-build-soak}
mkdir -p "$build"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANE_BUILD_BENCH=OFF \
    >"$build/configure.log" || { cat "$build/configure.log"; exit 1; }
cmake --build "$build" -j "$(nproc)" --target mod_orvane orvane-build orvane-lookup

export SOAK_BUILD="$build"
export ORVANE_MODULE_FILE="$PWD/$build/module/mod_orvane.so"
export ORVANE_BUILD_TOOL="$PWD/$build/tools/orvane-build"
export ORVANE_LOOKUP_TOOL="$PWD/$build/tools/orvane-lookup"
exec python3 scripts/soak.py "$@"

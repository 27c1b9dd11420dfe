#!/usr/bin/env bash
# make soak: mod_orvane in Debian's apache2 under wrk, then graceful restarts with the
# database replaced, once per MPM (scripts/soak.py says what is checked and printed).
#
#   scripts/soak.sh [event] [prefork]
#   SOAK_SECONDS (default 60): load time per MPM; SOAK_RESTARTS (default 50)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${SOAK_BUILD:-build-soak}
. scripts/apache-build.sh
export SOAK_BUILD="$build"
exec python3 scripts/soak.py "$@"

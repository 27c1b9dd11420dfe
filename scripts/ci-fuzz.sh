#!/usr/bin/env bash
# CI: every fuzz target for 60 seconds under AddressSanitizer and UndefinedBehaviorSanitizer.
# A crash fails the job; fuzz/run.sh prints the reproducer (kept in build-fuzz/crashes/).
set -euo pipefail
cd "$(dirname "$0")/.."
exec fuzz/run.sh "${FUZZ_SECONDS:-60}"

#!/usr/bin/env bash
# The real-Apache tests with the module built by clang under AddressSanitizer and
# UndefinedBehaviorSanitizer, loaded into Debian's stock apache2 with clang's ASan runtime
# preloaded (tests/apache/CMakeLists.txt finds it and hands it to the harness as
# ORVANE_PRELOAD), and the unit tests of the module's threads (label module). Leak checking
# is off: the server's own pools are not freed at exit.
# Every sanitizer report is written under build-asan-apache/sanitizer-reports/; any report
# fails the job, even when the tests pass.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${ASAN_APACHE_BUILD:-build-asan-apache}
jobs=$(nproc)
mkdir -p "$build"
cmake -S . -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANE_SANITIZE=address,undefined \
    -DORVANE_BUILD_BENCH=OFF >"$build/configure.log" || { cat "$build/configure.log"; exit 1; }
cmake --build "$build" -j "$jobs"

# The module must really be instrumented, or the run proves nothing.
module=$(find "$build" -name mod_orvane.so | head -1)
# (nm's output is taken whole first: grep -q stops reading early, and under pipefail the
# broken pipe would fail the check.)
symbols=$(nm -D --undefined-only "$module")
if ! grep -q __asan_report <<<"$symbols"; then
    echo "asan-apache: $module is not built with AddressSanitizer" >&2
    exit 1
fi

reports="$PWD/$build/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"
chmod 1777 "$reports"  # the server's children run as an unprivileged user
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:log_path=$reports/asan"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan"

status=0
ctest --test-dir "$build" -L "apache|module" --output-on-failure --no-tests=error -j "$jobs" || status=$?

if [ -n "$(ls -A "$reports")" ]; then
    echo "asan-apache: sanitizer reports:"
    for f in "$reports"/*; do echo "--- $f"; head -60 "$f"; done
    status=1
fi
[ "$status" -eq 0 ] && echo "asan-apache: the Apache tests passed with the module under ASan+UBSan, no report"
exit "$status"

#!/usr/bin/env bash
# The unit tests (engine and tools) built and run twice: under AddressSanitizer with
# UndefinedBehaviorSanitizer (build-asan) and under ThreadSanitizer (build-tsan). Any report
# fails the test that caused it. The Apache module is left out here: its tests load it into
# the stock server, which scripts/ci-asan-apache.sh does with the sanitizer runtime preloaded.
#
#   scripts/ci-sanitize.sh [asan|tsan]...    default both
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

run_suite() {
    local name=$1 sanitize=$2 dir=$3
    echo "== unit tests under -fsanitize=$sanitize ($dir)"
    mkdir -p "$dir"
    cmake -S . -B "$dir" -DORVANE_SANITIZE="$sanitize" -DORVANE_BUILD_MODULE=OFF \
        -DORVANE_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$dir/configure.log" \
        || { cat "$dir/configure.log"; return 1; }
    cmake --build "$dir" -j "$jobs"
    local runner=()
    # ThreadSanitizer of this toolchain wants a fixed memory layout; kernels with many bits
    # of address randomisation make it abort with "unexpected memory mapping".
    if [ "$name" = tsan ] && setarch "$(uname -m)" -R true 2>/dev/null; then
        runner=(setarch "$(uname -m)" -R)
    fi
    "${runner[@]}" ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$jobs"
}

suites=("$@")
[ ${#suites[@]} -gt 0 ] || suites=(asan tsan)
for s in "${suites[@]}"; do
    case "$s" in
        asan) run_suite asan address,undefined build-asan ;;
        tsan) run_suite tsan thread build-tsan ;;
        *) echo "unknown suite $s (asan or tsan)" >&2; exit 2 ;;
    esac
done

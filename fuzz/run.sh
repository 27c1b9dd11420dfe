#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer),
# writes their seed corpora with the project's writer, and runs each target for a bounded time.
#
#   fuzz/run.sh [SECONDS] [TARGET...]     default 10 seconds, every target
#
# Build folder: $FUZZ_BUILD (default build-fuzz). Per target: seeds/<t> (rewritten each run),
# corpus/<t> (what the fuzzer found interesting, kept between runs), crashes/<t> (reproducers)
# and logs/<t>.log. A crash, leak, sanitizer report, failed check or hang fails the run; the
# reproducer's path, a command to replay it, and its base64 (when small) are printed.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-10}
shift || true
build=${FUZZ_BUILD:-build-fuzz}
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(database address proxy_header)

mkdir -p "$build"
cmake -S . -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANE_BUILD_FUZZ=ON -DORVANE_SANITIZE=address,undefined \
    -DORVANE_BUILD_MODULE=OFF -DORVANE_BUILD_BENCH=OFF -DORVANE_WERROR=ON >"$build/configure.log" \
    || { cat "$build/configure.log"; exit 1; }
build_targets=(orvane_fuzz_seeds)
for t in "${targets[@]}"; do build_targets+=("orvane_fuzz_$t"); done
cmake --build "$build" -j "$(nproc)" --target "${build_targets[@]}"

rm -rf "$build/seeds"
"$build/fuzz/orvane_fuzz_seeds" "$build/seeds"

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1:symbolize=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

failed=()
summary=()
for t in "${targets[@]}"; do
    corpus="$build/corpus/$t"
    crashes="$build/crashes/$t"
    log="$build/logs/$t.log"
    mkdir -p "$corpus" "$crashes" "$build/logs"
    extra=()
    [ "$t" = database ] || extra+=(-dict="$build/seeds/address.dict")
    # Header values of 8 KiB and more.
    [ "$t" != proxy_header ] || extra+=(-max_len=20000)
    echo "== fuzz $t for ${seconds}s"
    started=$(date +%s)
    # -close_fd_mask=1: the engine prints its refusals on standard output, thousands a second.
    status=0
    "$build/fuzz/orvane_fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -close_fd_mask=1 -print_final_stats=1 -artifact_prefix="$crashes/" "${extra[@]}" \
        "$corpus" "$build/seeds/$t" >"$log" 2>&1 || status=$?
    elapsed=$(( $(date +%s) - started ))
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
    inputs=$(find "$corpus" -type f | wc -l)
    if [ "$status" -ne 0 ]; then
        reproducer=$(ls -t "$crashes"/* 2>/dev/null | head -1 || true)
        failed+=("$t")
        summary+=("fuzz $t: FAILED after ${elapsed}s (exit $status)")
        echo "fuzz $t FAILED (exit $status); log: $log"
        grep -E 'ERROR|SUMMARY|orvane fuzz check failed|runtime error|==[0-9]+==' "$log" \
            | head -20 || true
        if [ -n "$reproducer" ]; then
            echo "reproducer: $reproducer"
            echo "replay: $build/fuzz/orvane_fuzz_$t $reproducer"
            if [ "$(stat -c %s "$reproducer")" -le 65536 ]; then
                echo "reproducer (base64):"
                base64 "$reproducer"
            fi
        fi
    else
        summary+=("fuzz $t: ${runs:-?} executions in ${elapsed}s (${rate:-?}/s), corpus $inputs inputs, no crash")
    fi
done

printf '%s\n' "${summary[@]}"
[ ${#failed[@]} -eq 0 ] || { echo "fuzz: failed targets: ${failed[*]}"; exit 1; }

#!/usr/bin/env bash
# make demo-stop: stops the demo's apache2 by the process id in its pid file.
# --quiet: say nothing when no demo runs (used by demo.sh before it starts a new one).
# DEMO_DIR: the demo's folder, as given to demo.sh (default .demo/).
set -euo pipefail
cd "$(dirname "$0")/.."

demo=${DEMO_DIR:-$PWD/.demo}
pid_file=$demo/run/httpd.pid
quiet=${1:-}

if [ ! -s "$pid_file" ]; then
    [ "$quiet" = --quiet ] || echo "No demo is running."
    exit 0
fi
pid=$(cat "$pid_file")
# Only an apache2 started with the demo's configuration is ours to stop.
if ! kill -0 "$pid" 2>/dev/null ||
   ! tr '\0' ' ' < "/proc/$pid/cmdline" 2>/dev/null | grep -qF "$demo/conf/httpd.conf"; then
    rm -f "$pid_file"
    [ "$quiet" = --quiet ] || echo "No demo is running (stale pid file removed)."
    exit 0
fi

kill -TERM "$pid"
for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
done
if kill -0 "$pid" 2>/dev/null; then
    echo "demo-stop: apache2 (pid $pid) is still running" >&2
    exit 1
fi
rm -f "$pid_file"
[ "$quiet" = --quiet ] || echo "Demo stopped (apache2 pid $pid)."

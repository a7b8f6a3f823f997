#!/usr/bin/env bash
# Saves one PNG of the console window per function page into out/screenshots/, taken on a
# virtual X display with the console connected to the simulated reader.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

bash scripts/deps.sh

build=${BUILD_DIR:-build/run}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j2 --target quilmark-console quilmark-sim

out=${1:-out/screenshots}
mkdir -p "$out"
tmp=$(mktemp -d)
link="$tmp/quilmark-reader"
sim_pid=""
cleanup() {
    if [ -n "$sim_pid" ]; then
        kill "$sim_pid" 2>/dev/null || true
        wait "$sim_pid" 2>/dev/null || true
    fi
    rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

"$build/sim/quilmark-sim" --link "$link" --auto-reinsert >/dev/null &
sim_pid=$!
for _ in $(seq 100); do
    [ -e "$link" ] && break
    kill -0 "$sim_pid" 2>/dev/null || { echo "The simulator stopped before it was ready." >&2; exit 1; }
    sleep 0.1
done
[ -e "$link" ] || { echo "The simulator did not publish $link within 10 s." >&2; exit 1; }

QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1024x768x24" \
    "$build/console/quilmark-console" --port "$link" --baud 9600 --screenshots "$out"
ls "$out"/*.png

#!/usr/bin/env bash
# Builds the console and the simulated reader (release build in build/run), starts the simulator
# on a pseudo-terminal and the console connected to it, and stops the simulator when the console
# exits. Extra arguments go to the console.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

bash scripts/deps.sh

build=${BUILD_DIR:-build/run}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j2 --target quilmark-console quilmark-sim

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
    echo "No display: \$DISPLAY is not set, so the console window cannot be shown." >&2
    echo "Run it on a virtual display:   xvfb-run -a bash scripts/run.sh" >&2
    echo "or without any display:       QT_QPA_PLATFORM=offscreen bash scripts/run.sh" >&2
    exit 1
fi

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

echo "Simulated reader on $link"
"$build/console/quilmark-console" --port "$link" --baud 9600 "$@"

#!/usr/bin/env bash
# Builds the console and the simulated reader (release build in build/run), starts the simulator
# on a pseudo-terminal and the console connected to it, and stops the simulator when the console
# exits. Extra arguments go to the console.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
source scripts/simlib.sh
build_release

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
    echo "No display: \$DISPLAY is not set, so the console window cannot be shown." >&2
    echo "Run it on a virtual display:   xvfb-run -a bash scripts/run.sh" >&2
    echo "or without any display:       QT_QPA_PLATFORM=offscreen bash scripts/run.sh" >&2
    exit 1
fi

start_simulator
echo "Simulated reader on $link"
"$build/console/quilmark-console" --port "$link" --baud 9600 "$@"

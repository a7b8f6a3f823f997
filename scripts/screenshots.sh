#!/usr/bin/env bash
# Saves one PNG of the console window per function page into out/screenshots/, taken on a
# virtual X display with the console connected to the simulated reader.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
source scripts/simlib.sh
build_release

out=${1:-out/screenshots}
mkdir -p "$out"
start_simulator
QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1024x768x24" \
    "$build/console/quilmark-console" --port "$link" --baud 9600 --screenshots "$out"
ls "$out"/*.png

#!/usr/bin/env bash
# The scripts that start the console on the simulated reader (run.sh, screenshots.sh, through
# simlib.sh's start_simulator) keep its settings out of the user's own: a console started as they
# start it, which connects and so stores the port, writes nothing under the user's home, and its
# private settings go with the simulator's folder.
# Usage: scripts_settings_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
top=$(cd "$(dirname "$0")/../.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

for script in run.sh screenshots.sh; do
    grep -q '^start_simulator$' "$top/scripts/$script" || { echo "$script: no start_simulator" >&2; exit 1; }
done

export HOME="$scratch/home"
mkdir -p "$HOME"
unset XDG_CONFIG_HOME
export QT_QPA_PLATFORM=offscreen
(
    cd "$top"
    source scripts/simlib.sh
    start_simulator
    "$build/console/quilmark-console" --port "$link" --baud 9600 --screenshots "$scratch/shots"
    if [ -n "$(find "$HOME" -name console.conf -print -quit)" ]; then
        echo "the console wrote into the user's settings:" >&2
        find "$HOME" -name console.conf -exec sh -c 'echo "$1"; cat "$1"' _ {} \; >&2
        exit 1
    fi
    grep -qxF "port=$link" "${XDG_CONFIG_HOME:-}/Quilmark/console.conf" ||
        { echo "the session's settings lack port=$link" >&2; exit 1; }
    echo "$sim_tmp" >"$scratch/sim_tmp"
)
if [ -e "$(cat "$scratch/sim_tmp")" ]; then
    echo "the session's folder was left behind" >&2
    exit 1
fi
echo "ok: settings stayed in the session's folder"

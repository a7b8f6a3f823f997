#!/usr/bin/env bash
# Starts and stops a simulated reader for tests that need one (ctest runs it as a fixture).
#   sim-fixture.sh start DIR SIM [SIM OPTION...]   serves on DIR/reader, traces into DIR/trace
#   sim-fixture.sh stop DIR                        stops it by the PID kept in DIR/pid
# The simulator leads a session of its own (setsid), so its terminal is its controlling
# terminal and no other program that opens the terminal adopts it.
set -euo pipefail
source "$(dirname "$0")/simlib.sh"
action=${1:?usage: sim-fixture.sh start DIR SIM [OPTION...] | stop DIR}
dir=${2:?the fixture directory}

stop() {
    [ -f "$dir/pid" ] || return 0
    local pid
    pid=$(cat "$dir/pid")
    rm -f "$dir/pid"
    kill "$pid" 2>/dev/null || return 0
    for _ in $(seq 50); do
        kill -0 "$pid" 2>/dev/null || return 0
        sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
}

case "$action" in
start)
    sim=${3:?the simulator program}
    shift 3
    mkdir -p "$dir"
    stop
    rm -f "$dir/reader" "$dir/trace"
    # Not a process group leader here, so setsid execs the simulator in place: $! is its PID.
    setsid "$sim" --link "$dir/reader" --trace "$dir/trace" "$@" </dev/null >"$dir/log" 2>&1 &
    echo $! >"$dir/pid"
    wait_for_simulator "$dir/reader" "$(cat "$dir/pid")" "$dir/log" && exit 0
    stop
    exit 1
    ;;
stop)
    stop
    ;;
*)
    echo "unknown action: $action" >&2
    exit 2
    ;;
esac

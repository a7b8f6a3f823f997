# Shared by run.sh and screenshots.sh: the release build and a simulated reader on a pty.
# Source it after cd-ing to the project root.

# Builds the console and the simulator into $build (release, no tests).
build_release() {
    build=${BUILD_DIR:-build/run}
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
    cmake --build "$build" -j2 --target quilmark-console quilmark-sim
}

# Starts quilmark-sim with re-insert on, publishing its pty as $link; stops it on exit.
start_simulator() {
    sim_tmp=$(mktemp -d)
    link="$sim_tmp/quilmark-reader"
    sim_pid=""
    trap stop_simulator EXIT
    trap 'exit 130' INT TERM

    "$build/sim/quilmark-sim" --link "$link" --auto-reinsert >/dev/null &
    sim_pid=$!
    for _ in $(seq 100); do
        [ -e "$link" ] && return 0
        kill -0 "$sim_pid" 2>/dev/null || { echo "The simulator stopped before it was ready." >&2; exit 1; }
        sleep 0.1
    done
    echo "The simulator did not publish $link within 10 s." >&2
    exit 1
}

stop_simulator() {
    if [ -n "${sim_pid:-}" ]; then
        kill "$sim_pid" 2>/dev/null || true
        wait "$sim_pid" 2>/dev/null || true
    fi
    rm -rf "${sim_tmp:-}"
}

# Shared by run.sh and screenshots.sh (the release build and a simulated reader on a pty) and by
# sim-fixture.sh (the wait for a simulator to be ready). Source it after cd-ing to the project
# root.

# Installs what is missing, then builds the console and the simulator into $build (release, no
# tests). Shows one progress line; the compiler's output is kept in $build/build.log and shown
# only when the build fails.
build_release() {
    bash scripts/deps.sh
    build=${BUILD_DIR:-build/run}
    local log="$build/build.log"
    mkdir -p "$build"
    if ! cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >"$log" 2>&1 ||
        ! cmake --build "$build" -j2 --target quilmark-console quilmark-sim 2>&1 | tee -a "$log" |
        build_progress; then
        cat "$log" >&2
        echo "The build failed (the output above is also in $log)." >&2
        exit 1
    fi
}

# Turns ninja's "[3/40] Building ..." lines into one line that counts up.
build_progress() {
    local line step=""
    while IFS= read -r line; do
        case $line in
        \[*/*\]*)
            step=${line%%]*}]
            [ -t 1 ] && printf '\rBuilding %s' "$step"
            ;;
        esac
    done
    if [ -t 1 ]; then printf '\rBuilt %s   \n' "${step:-(up to date)}"; else echo "Built ${step:-(up to date)}"; fi
}

# Starts quilmark-sim with re-insert on, publishing its pty as $link; stops it on exit. The
# console started after it keeps its settings in a folder of the session's own (QSettings reads
# XDG_CONFIG_HOME), so the throwaway link and Auto-reconnect never reach the user's settings.
start_simulator() {
    sim_tmp=$(mktemp -d)
    link="$sim_tmp/quilmark-reader"
    export XDG_CONFIG_HOME="$sim_tmp/config"
    mkdir -p "$XDG_CONFIG_HOME"
    sim_pid=""
    trap stop_simulator EXIT
    trap 'exit 130' INT TERM

    "$build/sim/quilmark-sim" --link "$link" --auto-reinsert >/dev/null &
    sim_pid=$!
    wait_for_simulator "$link" "$sim_pid" || exit 1
}

# Waits up to 10 s for the simulator PID to publish its link; false (with the reason on standard
# error, and LOG's contents when given) when it stopped or did not publish it in time.
wait_for_simulator() {
    local link=$1 pid=$2 log=${3:-}
    for _ in $(seq 100); do
        [ -e "$link" ] && return 0
        if ! kill -0 "$pid" 2>/dev/null; then
            echo "The simulator stopped before it was ready." >&2
            [ -z "$log" ] || cat "$log" >&2
            return 1
        fi
        sleep 0.1
    done
    echo "The simulator did not publish $link within 10 s." >&2
    return 1
}

stop_simulator() {
    if [ -n "${sim_pid:-}" ]; then
        kill "$sim_pid" 2>/dev/null || true
        wait "$sim_pid" 2>/dev/null || true
    fi
    rm -rf "${sim_tmp:-}"
}

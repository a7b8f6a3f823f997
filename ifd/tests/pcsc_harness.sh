# shellcheck shell=bash disable=SC2154 # sim_bin and driver are the caller's
# Sourced by the scripts that run the PC/SC driver in a private pcscd: the scratch folder, the
# simulator, pcscd in a mount namespace of its own with /run/pcscd bound to the scratch folder
# (so a system pcscd is neither reached nor disturbed; clients find this one through
# PCSCLITE_CSOCK_NAME), and the stop of every process started, by its PID.
#
# The caller sets sim_bin and driver, then calls harness_start. QM_IFD_PRELOAD: libraries to
# preload into pcscd (the sanitizer runtimes of a sanitized driver).

harness_start() {
    if [ "$(id -u)" -ne 0 ]; then
        echo "SKIP: the private pcscd needs root for its mount namespace"
        exit 77
    fi
    for tool in pcscd unshare "$@"; do
        command -v "$tool" >/dev/null ||
            { echo "FAIL: $tool is missing (scripts/deps.sh installs it)"; exit 1; }
    done
    scratch=$(mktemp -d -t qm-pcsc.XXXXXX)
    sim_pid='' pcscd_pid='' extra_pids=''
    trap harness_cleanup EXIT
}

stop() { # PID SIGNAL [WAKE]: signal it and wait up to 20 s for it to end, running WAKE meanwhile
    [ -n "$1" ] || return 0
    kill -"$2" "$1" 2>/dev/null || return 0
    for _ in $(seq 200); do
        kill -0 "$1" 2>/dev/null || break
        ${3:-true}
        sleep 0.1
    done
    if kill -KILL "$1" 2>/dev/null; then echo "process $1 killed: it did not end on SIG$2"; fi
    wait "$1" 2>/dev/null || true
}

harness_cleanup() {
    status=$?
    for pid in $extra_pids; do stop "$pid" TERM; done
    # Processes a client started (a simulator it restarts) are named in PID files.
    for file in "$scratch"/*.pid; do
        [ -f "$file" ] || continue
        kill -CONT "$(cat "$file")" 2>/dev/null || true
        stop "$(cat "$file")" TERM
    done
    stop "$pcscd_pid" INT wake_pcscd # orderly: the driver's channels are closed
    kill -CONT "$sim_pid" 2>/dev/null || true
    stop "$sim_pid" INT
    if [ $status -ne 0 ]; then
        echo "--- pcscd log (last 60 lines)"
        tail -60 "$scratch/pcscd.log" 2>/dev/null || true
    fi
    rm -rf "$scratch"
}

# Waits (up to 20 s) until the command succeeds.
wait_for() {
    for _ in $(seq 200); do
        if "$@" >/dev/null 2>&1; then return 0; fi
        sleep 0.1
    done
    echo "FAIL: timed out waiting for: $*"
    return 1
}

# pcscd sees SIGINT only when its main loop wakes up: a client connecting wakes it.
wake_pcscd() { /usr/bin/python3 -c '
import socket, sys
try: socket.socket(socket.AF_UNIX).connect(sys.argv[1])
except OSError: pass' "$scratch/run/pcscd.comm"; }

# One line to the simulator's control socket; prints the answer.
control() { /usr/bin/python3 -c '
import socket, sys
s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); s.sendall((sys.argv[2] + "\n").encode())
print(s.makefile().readline().strip())' "$scratch/control" "$1"; }

# start_sim [OPTION...]: the simulator on $scratch/reader with its control socket $scratch/control.
start_sim() {
    rm -f "$scratch/control"
    "$sim_bin" --link "$scratch/reader" --control "$scratch/control" "$@" \
        >"$scratch/sim.out" 2>&1 &
    sim_pid=$!
    wait_for test -S "$scratch/control"
    wait_for test -e "$scratch/reader"
}

# start_pcscd CONF: pcscd with the reader.conf CONF. unshare and sh exec into pcscd: the PID is
# pcscd's. /run/pcscd is created if the system has none (as pcscd itself would), then covered by
# the scratch folder inside the namespace only.
start_pcscd() {
    mkdir -p "$scratch/run"
    LD_PRELOAD=${QM_IFD_PRELOAD:-} \
    ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0:verify_asan_link_order=0 \
        unshare --mount --propagation private sh -c \
        'mkdir -p /run/pcscd && mount --bind "$0" /run/pcscd && exec pcscd --foreground --debug --apdu -c "$1"' \
        "$scratch/run" "$1" >"$scratch/pcscd.log" 2>&1 &
    pcscd_pid=$!
    export PCSCLITE_CSOCK_NAME=$scratch/run/pcscd.comm
    wait_for test -S "$PCSCLITE_CSOCK_NAME"
}

stop_pcscd() {
    stop "$pcscd_pid" INT wake_pcscd
    pcscd_pid=''
}

#!/usr/bin/env bash
# The link's exchange time on the simulator's terminal directly and through ser2net on loopback
# (rfc2217:// and socket://), unpaced and paced at 115200 baud, with link_sim_bench; then, on the
# same RFC 2217 port, pyserial's rfc2217:// client (Debian python3-serial) doing the same
# exchanges. Not a test: it prints figures. For each pace the simulator and ser2net are started
# here and stopped by their PIDs.
#
#   bash link/bench/ser2net_bench.sh BUILD [SECONDS] [PACES] [CHARDELAY]
#
# BUILD holds link/link_sim_bench and sim/quilmark-sim (a release build gives the figures); PACES
# the simulator's line rates, 0 for unpaced ("0 115200", the default); CHARDELAY "on" (ser2net's
# default: it waits about two characters, at least 1 ms, after the device's last byte before it
# sends) or "off".
set -euo pipefail
build=${1:?usage: ser2net_bench.sh BUILD [SECONDS] [PACES] [CHARDELAY]}
seconds=${2:-3}
paces=${3:-0 115200}
chardelay=${4:-on}
ser2net=$(command -v ser2net || echo /usr/sbin/ser2net)
here=$(dirname "$0")

work=$(mktemp -d -t qm-ser2net-bench.XXXXXX)
pids=()
# Ends a process by its PID: asked first, made to after 5 s.
stop_pid() {
    kill "$1" 2>/dev/null || return 0
    for _ in $(seq 50); do
        kill -0 "$1" 2>/dev/null || return 0
        sleep 0.1
    done
    kill -KILL "$1" 2>/dev/null || true
}
stop_all() {
    for pid in "${pids[@]}"; do stop_pid "$pid"; done
    pids=()
}
cleanup() {
    stop_all
    rm -rf "$work"
}
trap cleanup EXIT

# Waits up to 10 s for a condition (a command), giving up when process PID has ended.
wait_for() {
    local pid=$1
    shift
    for _ in $(seq 200); do
        "$@" && return 0
        kill -0 "$pid" 2>/dev/null || { echo "process $pid ended" >&2; return 1; }
        sleep 0.05
    done
    echo "timed out waiting for: $*" >&2
    return 1
}
free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
listening() {
    local hex
    hex=$(printf '%04X' "$1")
    grep -q " 0100007F:$hex 00000000:0000 0A " /proc/net/tcp
}

for pace in $paces; do
    rm -f "$work/reader"
    sim_args=(--link "$work/reader")
    [ "$pace" != 0 ] && sim_args+=(--pace "$pace")
    "$build/sim/quilmark-sim" "${sim_args[@]}" >/dev/null &
    pids+=($!)
    wait_for "${pids[0]}" test -e "$work/reader"
    terminal=$(readlink "$work/reader")

    telnet_port=$(free_port)
    raw_port=$(free_port)
    options=""
    [ "$chardelay" = off ] && options=$'  options:\n    chardelay: false\n'
    for accepter in "telnet(rfc2217),tcp,127.0.0.1,$telnet_port" "tcp,127.0.0.1,$raw_port"; do
        printf 'connection: &c%s\n  accepter: %s\n  connector: serialdev,%s,115200n81,local\n%s' \
            "${accepter##*,}" "$accepter" "$terminal" "$options"
    done >"$work/ser2net.yaml"
    "$ser2net" -n -u -c "$work/ser2net.yaml" >/dev/null 2>&1 &
    pids+=($!)
    wait_for "${pids[1]}" listening "$telnet_port"
    wait_for "${pids[1]}" listening "$raw_port"

    if [ "$pace" = 0 ]; then line="unpaced"; else line="paced at $pace baud"; fi
    echo "simulator $line, ser2net chardelay $chardelay"
    # ser2net closes the terminal a moment after a client leaves; until then its other accepter
    # finds the device in use.
    terminal_free() {
        ! find "/proc/${pids[1]}/fd" -lname "$terminal" 2>/dev/null | grep -q .
    }
    telnet="rfc2217://127.0.0.1:$telnet_port"
    for port in "$terminal" "$telnet" "socket://127.0.0.1:$raw_port"; do
        wait_for "${pids[1]}" terminal_free
        printf '%-18s ' "link ${port%%:*}"
        "$build/link/link_sim_bench" "$port" "$seconds" 115200
    done
    for purge in frames purge; do
        wait_for "${pids[1]}" terminal_free
        printf '%-18s ' "pyserial $purge"
        /usr/bin/python3 "$here/pyserial_rfc2217.py" "$telnet" "$seconds" 115200 "$purge"
    done
    stop_all
done

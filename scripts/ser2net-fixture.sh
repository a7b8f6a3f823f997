#!/usr/bin/env bash
# Starts and stops a ser2net in front of two simulated readers, for tests that reach a reader
# through the network (ctest runs it as a fixture, also for the Windows build's tests under Wine,
# which reach the host's loopback).
#   ser2net-fixture.sh start DIR SIM SER2NET   one simulator behind an RFC 2217 accepter and one
#                                              behind a raw TCP accepter, both on free 127.0.0.1
#                                              ports; DIR/urls then holds three lines:
#                                              rfc2217://..., socket://..., and a socket:// URL
#                                              of a port where nothing listens
#   ser2net-fixture.sh stop DIR                stops all three by their PIDs
# Each accepter has a reader of its own, so a connection ser2net is still closing on one never
# makes the other busy.
set -euo pipefail
here=$(dirname "$0")
action=${1:?usage: ser2net-fixture.sh start DIR SIM SER2NET | stop DIR}
dir=${2:?the fixture directory}

stop() {
    if [ -f "$dir/ser2net.pid" ]; then
        local pid
        pid=$(cat "$dir/ser2net.pid")
        rm -f "$dir/ser2net.pid"
        if kill "$pid" 2>/dev/null; then
            for _ in $(seq 50); do
                kill -0 "$pid" 2>/dev/null || break
                sleep 0.1
            done
            kill -KILL "$pid" 2>/dev/null || true
        fi
    fi
    bash "$here/sim-fixture.sh" stop "$dir/telnet"
    bash "$here/sim-fixture.sh" stop "$dir/raw"
}

free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

listening() {
    local hex
    hex=$(printf '%04X' "$1")
    grep -q " 0100007F:$hex 00000000:0000 0A " /proc/net/tcp
}

case "$action" in
start)
    sim=${3:?the simulator program}
    ser2net=${4:?the ser2net program}
    mkdir -p "$dir"
    stop
    rm -f "$dir/urls"
    # An ejected card comes back at the next entry, so the auto tests run cycle after cycle.
    bash "$here/sim-fixture.sh" start "$dir/telnet" "$sim" --auto-reinsert
    bash "$here/sim-fixture.sh" start "$dir/raw" "$sim" --auto-reinsert
    telnet_port=$(free_port)
    raw_port=$(free_port)
    refused_port=$(free_port)
    cat >"$dir/ser2net.yaml" <<YAML
connection: &telnet
  accepter: telnet(rfc2217),tcp,127.0.0.1,$telnet_port
  connector: serialdev,$(readlink -f "$dir/telnet/reader"),9600n81,local
connection: &raw
  accepter: tcp,127.0.0.1,$raw_port
  connector: serialdev,$(readlink -f "$dir/raw/reader"),9600n81,local
YAML
    # In the foreground (-n) so that its PID is the one kept, without UUCP lock files (-u).
    "$ser2net" -n -d -u -c "$dir/ser2net.yaml" </dev/null >"$dir/ser2net.log" 2>&1 &
    echo $! >"$dir/ser2net.pid"
    # ser2net says nothing when it is ready: its listening sockets are looked for, at most 10 s.
    for _ in $(seq 200); do
        if listening "$telnet_port" && listening "$raw_port"; then
            printf 'rfc2217://127.0.0.1:%s\nsocket://127.0.0.1:%s\nsocket://127.0.0.1:%s\n' \
                "$telnet_port" "$raw_port" "$refused_port" >"$dir/urls"
            exit 0
        fi
        kill -0 "$(cat "$dir/ser2net.pid")" 2>/dev/null || break
        sleep 0.05
    done
    echo "ser2net did not start:" >&2
    cat "$dir/ser2net.log" >&2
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

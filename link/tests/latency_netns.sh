#!/usr/bin/env bash
# Exchanges through rfc2217:// over a network with delay: in a private network namespace
# (unshare -n, as root) whose loopback delays every packet by 5 ms (tc netem), with the simulator
# paced at 115200 baud and ser2net inside. The exchanges must succeed and their mean time must be
# what the round trips predict (docs/link.md, "Exchange time over a network"):
#
#   per exchange = 2 x RTT                     command out and ACK CR back; ENQ CR out and reply back
#                + 2 x RTT                     ser2net gathers small writes (Nagle): each answer of the
#                                              reader waits for the acknowledgement of the purge answer
#                                              sent just ahead of it
#                + serial bytes x 10 / baud    the frames on the reader's line
#
# The mean over at least 20 exchanges must lie between 0.8 times the floor without the gathering
# (2 x RTT + serial: faster means the delay is not there) and 2 times the whole prediction (an
# exchange that waits for anything more, a delayed acknowledgement of 40 ms or a timeout, is out).
# Exit 77 (ctest: skipped) with the reason where a namespace or netem is not available.
#   latency_netns.sh SIM SER2NET LINK_SIM_BENCH [ONE_WAY_MS]
set -euo pipefail
sim=${1:?usage: latency_netns.sh SIM SER2NET LINK_SIM_BENCH [ONE_WAY_MS]}
ser2net=${2:?the ser2net program}
bench=${3:?the link_sim_bench program}
delay_ms=${4:-5}

skip() {
    echo "SKIPPED: $*"
    exit 77
}

if [ -z "${QM_IN_NETNS:-}" ]; then
    [ "$(id -u)" = 0 ] || skip "a private network namespace (unshare -n) needs root"
    unshare -n true 2>/dev/null || skip "unshare -n is not permitted here"
    exec unshare -n env QM_IN_NETNS=1 bash "$0" "$@"
fi

ip link set lo up
# ser2net looks its accepter's address up for configured address families only (AI_ADDRCONFIG),
# and a namespace with nothing but 127.0.0.1 has none: one documentation address makes IPv4 one.
ip addr add 192.0.2.1/32 dev lo
if ! why=$(tc qdisc add dev lo root netem delay "${delay_ms}ms" 2>&1); then
    skip "tc netem is not available (${why}); the kernel needs sch_netem"
fi

work=$(mktemp -d -t qm-latency.XXXXXX)
pids=()
# Ends a process by its PID: asked first, made to after 5 s (ser2net may not hear SIGTERM while
# it is still starting).
stop_pid() {
    kill "$1" 2>/dev/null || return 0
    for _ in $(seq 50); do
        kill -0 "$1" 2>/dev/null || return 0
        sleep 0.1
    done
    kill -KILL "$1" 2>/dev/null || true
}
cleanup() {
    for pid in "${pids[@]}"; do stop_pid "$pid"; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

"$sim" --link "$work/reader" --pace 115200 >"$work/sim.log" 2>&1 &
pids+=($!)
for _ in $(seq 200); do [ -e "$work/reader" ] && break; sleep 0.05; done
[ -e "$work/reader" ] || { echo "the simulator did not start" >&2; cat "$work/sim.log" >&2; exit 1; }

port=4001 # the namespace is ours: any port is free
cat >"$work/ser2net.yaml" <<YAML
connection: &reader
  accepter: telnet(rfc2217),tcp,127.0.0.1,$port
  connector: serialdev,$(readlink -f "$work/reader"),115200n81,local
  options:
    chardelay: false
YAML
"$ser2net" -n -u -c "$work/ser2net.yaml" >"$work/ser2net.log" 2>&1 &
pids+=($!)
hex=$(printf '%04X' "$port")
for _ in $(seq 200); do
    grep -q " 0100007F:$hex 00000000:0000 0A " /proc/net/tcp && break
    sleep 0.05
done

# link_sim_bench's command C0A: 7 bytes out, ACK CR back, ENQ CR out, 9 bytes back.
out=$("$bench" "rfc2217://127.0.0.1:$port" 2 115200)
echo "$out"
read -r count seconds < <(sed -E 's/^([0-9]+) exchanges in ([0-9.]+) s.*/\1 \2/' <<<"$out")
awk -v n="$count" -v s="$seconds" -v d="$delay_ms" 'BEGIN {
    rtt = 2 * d
    serial = (7 + 2 + 2 + 9) * 10 / 115200 * 1000
    floor = 2 * rtt + serial
    predicted = 4 * rtt + serial
    mean = s * 1000 / n
    printf "one-way delay %d ms: mean %.2f ms per exchange over %d; predicted %.2f ms (%.2f x), " \
        "without the gathering %.2f ms (%.2f x)\n", d, mean, n, predicted, mean / predicted, floor,
        mean / floor
    if (n < 20) { print "fewer than 20 exchanges"; exit 1 }
    if (mean < 0.8 * floor) { print "faster than the round trips allow"; exit 1 }
    if (mean > 2 * predicted) { print "over twice the prediction"; exit 1 }
}'

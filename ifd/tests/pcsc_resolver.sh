#!/usr/bin/env bash
# The PC/SC driver with a network port whose host name no name server answers for (at boot,
# before the network is up), in a private mount and network namespace (unshare -mn, as root)
# whose /etc/resolv.conf names only 127.0.0.1, where a small server takes the queries and holds
# them. The driver gives the reader up at its connect bound and pcscd unloads it before it opens
# its socket; only then are the queries answered. A lookup the driver had left running would now
# return into the unloaded library and take pcscd down; pcscd must still serve a client. Every
# process it starts is stopped by its PID.
#
#   pcsc_resolver.sh DRIVER
set -euo pipefail
driver=$1
here=$(cd "$(dirname "$0")" && pwd)

if [ -z "${QM_IN_NETNS:-}" ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "SKIP: private mount and network namespaces (unshare -mn) need root"
        exit 77
    fi
    unshare -mn true 2>/dev/null || { echo "SKIP: unshare -mn is not permitted here"; exit 77; }
    exec unshare -mn env QM_IN_NETNS=1 bash "$0" "$@"
fi

sim_bin=/bin/false # no simulator: the reader is never reached
# shellcheck source=pcsc_harness.sh
. "$here/pcsc_harness.sh"
harness_start

ip link set lo up
printf 'nameserver 127.0.0.1\noptions timeout:30 attempts:1\n' >"$scratch/resolv.conf"
printf 'hosts: files dns\n' >"$scratch/nsswitch.conf"
mount --bind "$scratch/resolv.conf" /etc/resolv.conf
mount --bind "$scratch/nsswitch.conf" /etc/nsswitch.conf

# The name server: holds every query until the file "answer" appears, then answers each held and
# later one with "no such name".
/usr/bin/python3 -c '
import os, select, socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 53))
print("ready", flush=True)
held = []
while True:
    if select.select([s], [], [], 0.05)[0]:
        query, peer = s.recvfrom(4096)
        if len(query) >= 12:
            held.append((query, peer))
            print("query", flush=True)
    if held and os.path.exists(sys.argv[1]):
        for query, peer in held:
            s.sendto(query[:2] + bytes([0x80 | (query[2] & 0x79), 0x83]) + query[4:], peer)
        print("answered %d" % len(held), flush=True)
        held = []' "$scratch/answer" >"$scratch/dns.out" 2>&1 &
extra_pids="$!"
wait_for grep -q ready "$scratch/dns.out"

cat >"$scratch/reader.conf" <<CONFIG
FRIENDLYNAME "QmUnresolved"
DEVICENAME   rfc2217://reader.lab.example:4001
LIBPATH      $driver
CHANNELID    0
CONFIG
# pcscd starts the readers of reader.conf before it opens its socket: once the socket is there,
# the driver has given the reader up and been unloaded.
start_pcscd "$scratch/reader.conf"
grep -q query "$scratch/dns.out" || { echo "FAIL: the name never reached the name server"; exit 1; }
grep -F "name not resolved in time: reader.lab.example" "$scratch/pcscd.log" | head -1 ||
    { echo "FAIL: the driver did not give the reader up for its name"; exit 1; }

echo "=== the name server answers now"
touch "$scratch/answer"
wait_for grep -q answered "$scratch/dns.out"
pcsc_alive() { /usr/bin/python3 -c '
from smartcard.System import readers
readers()'; }
for _ in 1 2 3; do
    if ! kill -0 "$pcscd_pid" 2>/dev/null || ! pcsc_alive; then
        echo "FAIL: pcscd is gone after the late answer"
        exit 1
    fi
done
echo "pcsc_resolver: PASS"

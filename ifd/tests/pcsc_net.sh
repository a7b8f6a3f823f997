#!/usr/bin/env bash
# The PC/SC driver through network ports: three simulated readers behind a real ser2net (a
# configuration of its own, free loopback ports), one reached as rfc2217://HOST:PORT at 115200
# baud with a wire trace, one as socket://HOST:PORT, one as socket:// over IPv6 in the
# bracket-free form reader.conf takes (socket://::1.PORT); a private pcscd (pcsc_harness.sh)
# loads the driver for each, and pyscard (pcsc_client.py) runs on the three slots of the first
# two and sees the third. Every process it starts is stopped by its PID.
#
#   pcsc_net.sh SIMULATOR DRIVER VERSION SER2NET
set -euo pipefail
sim_bin=$1 driver=$2 version=$3 ser2net=$4
here=$(cd "$(dirname "$0")" && pwd)

# shellcheck source=pcsc_harness.sh
. "$here/pcsc_harness.sh"
harness_start "$ser2net"
start_sim
"$sim_bin" --link "$scratch/reader2" --control "$scratch/control2" >"$scratch/sim2.out" 2>&1 &
extra_pids="$!"
wait_for test -S "$scratch/control2"
"$sim_bin" --link "$scratch/reader3" --control "$scratch/control3" >"$scratch/sim3.out" 2>&1 &
extra_pids="$extra_pids $!"
wait_for test -S "$scratch/control3"

free_port() { /usr/bin/python3 -c '
import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
# Something listens on the loopback port (the kernel's table: no connection ser2net would count).
listening() { /usr/bin/python3 -c '
import sys
local = "0100007F:%04X" % int(sys.argv[1])
rows = [l.split() for l in open("/proc/net/tcp")]
sys.exit(0 if any(len(r) > 3 and r[1] == local and r[3] == "0A" for r in rows) else 1)' "$1"; }

# Something listens on the IPv6 loopback port.
listening6() { /usr/bin/python3 -c '
import sys
local = "00000000000000000000000001000000:%04X" % int(sys.argv[1])
rows = [l.split() for l in open("/proc/net/tcp6")]
sys.exit(0 if any(len(r) > 3 and r[1] == local and r[3] == "0A" for r in rows) else 1)' "$1"; }

telnet_port=$(free_port)
raw_port=$(free_port)
ipv6_port=$(free_port)
cat >"$scratch/ser2net.yaml" <<CONFIG
connection: &telnet
  accepter: telnet(rfc2217),tcp,127.0.0.1,$telnet_port
  connector: serialdev,$scratch/reader,9600n81,local
  options:
    chardelay: false
connection: &raw
  accepter: tcp,127.0.0.1,$raw_port
  connector: serialdev,$scratch/reader2,9600n81,local
  options:
    chardelay: false
connection: &ipv6
  accepter: tcp,ipv6,::1,$ipv6_port
  connector: serialdev,$scratch/reader3,9600n81,local
  options:
    chardelay: false
CONFIG
"$ser2net" -n -d -u -c "$scratch/ser2net.yaml" >"$scratch/ser2net.log" 2>&1 &
extra_pids="$extra_pids $!"
wait_for listening "$telnet_port"
wait_for listening "$raw_port"
wait_for listening6 "$ipv6_port"

telnet_url=rfc2217://127.0.0.1:$telnet_port
raw_url=socket://127.0.0.1:$raw_port
cat >"$scratch/reader.conf" <<CONFIG
FRIENDLYNAME "QmTelnet"
DEVICENAME   $telnet_url:baud=115200:entry=ic:trace=$scratch/driver.trace
LIBPATH      $driver
CHANNELID    0

FRIENDLYNAME "QmRaw"
DEVICENAME   $raw_url:entry=ic
LIBPATH      $driver
CHANNELID    0

FRIENDLYNAME "QmIpv6"
DEVICENAME   socket://::1.$ipv6_port:eject=front
LIBPATH      $driver
CHANNELID    0
CONFIG
start_pcscd "$scratch/reader.conf"

echo "=== pcscd took socket://::1.$ipv6_port and the driver reached the reader over IPv6"
ipv6_reader() { /usr/bin/python3 -c '
import sys
from smartcard.System import readers
sys.exit(0 if any(str(r).startswith("QmIpv6") for r in readers()) else 1)'; }
wait_for ipv6_reader
grep -F "socket://[::1]:$ipv6_port" "$scratch/pcscd.log" | head -2 || true

echo "=== pyscard through $telnet_url"
timeout 60 /usr/bin/python3 "$here/pcsc_client.py" "QmTelnet" "$scratch/control" "$version" \
    "$telnet_url"
echo "=== the simulator's line, as the driver set it through ser2net"
control status | grep -o 'line: .*'
control status | grep -q '; line: 115200 8N1' || { echo "FAIL: the line is not at 115200"; exit 1; }
echo "=== the driver's trace"
grep -m4 ' H>R \| R>H ' "$scratch/driver.trace"
for line in "lnk  open $telnet_url: ok" ' H>R  STX 43 31 30 ETX 41 CR  "C10"' ' R>H  ACK CR'; do
    if ! grep -qF "$line" "$scratch/driver.trace"; then
        echo "FAIL: the trace lacks: $line"
        exit 1
    fi
done

echo "=== pyscard through $raw_url"
timeout 60 /usr/bin/python3 "$here/pcsc_client.py" "QmRaw" "$scratch/control2" "$version" \
    "$raw_url"
echo "pcsc_net: PASS"

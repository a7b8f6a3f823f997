#!/usr/bin/env bash
# The PC/SC driver end to end: the simulated reader on a pseudo-terminal, a private pcscd that
# loads the driver, and Debian's own clients (pcsc_scan, opensc-tool, scriptor, pyscard) on
# each slot. The private pcscd runs in a mount namespace of its own with /run/pcscd bound to a
# scratch folder, so a system pcscd is neither reached nor disturbed; the clients find it
# through PCSCLITE_CSOCK_NAME. Every process it starts is stopped by its PID.
#
#   pcsc_e2e.sh SIMULATOR DRIVER APDU_BENCH
# QM_IFD_PRELOAD: libraries to preload into pcscd (the sanitizer runtimes of a sanitized driver).
set -euo pipefail
sim_bin=$1 driver=$2 bench=$3
here=$(cd "$(dirname "$0")" && pwd)

if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: the private pcscd needs root for its mount namespace"
    exit 77
fi
for tool in pcscd pcsc_scan opensc-tool scriptor unshare stdbuf; do
    command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/deps.sh installs it)"; exit 1; }
done

scratch=$(mktemp -d -t qm-pcsc.XXXXXX)
sim_pid='' pcscd_pid='' scan_pid=''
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
cleanup() {
    status=$?
    stop "$scan_pid" TERM
    stop "$pcscd_pid" INT wake_pcscd # orderly: the driver's channels are closed
    stop "$sim_pid" INT
    if [ $status -ne 0 ]; then
        echo "--- pcscd log (last 60 lines)"
        tail -60 "$scratch/pcscd.log" 2>/dev/null || true
    fi
    rm -rf "$scratch"
}
trap cleanup EXIT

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
control() { /usr/bin/python3 -c '
import socket, sys
s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); s.sendall((sys.argv[2] + "\n").encode())
print(s.makefile().readline().strip())' "$scratch/control" "$1"; }

"$sim_bin" --link "$scratch/reader" --control "$scratch/control" >"$scratch/sim.out" 2>&1 &
sim_pid=$!
wait_for test -S "$scratch/control"
wait_for test -e "$scratch/reader"

cat >"$scratch/reader.conf" <<EOF
FRIENDLYNAME "Quilmark"
DEVICENAME   $scratch/reader:baud=9600:entry=ic
LIBPATH      $driver
CHANNELID    0

# The same port a second time: the port serves one program, the driver's log must say so.
FRIENDLYNAME "Quilmark twice"
DEVICENAME   $scratch/reader
LIBPATH      $driver
CHANNELID    0
EOF
mkdir "$scratch/run"
# unshare and sh exec into pcscd: the PID is pcscd's. /run/pcscd is created if the system has
# none (as pcscd itself would), then covered by the scratch folder inside the namespace only.
LD_PRELOAD=${QM_IFD_PRELOAD:-} ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0:verify_asan_link_order=0 \
    unshare --mount --propagation private sh -c \
    'mkdir -p /run/pcscd && mount --bind "$0" /run/pcscd && exec pcscd --foreground --debug --apdu -c "$1"' \
    "$scratch/run" "$scratch/reader.conf" >"$scratch/pcscd.log" 2>&1 &
pcscd_pid=$!
export PCSCLITE_CSOCK_NAME=$scratch/run/pcscd.comm
wait_for test -S "$PCSCLITE_CSOCK_NAME"

echo "=== pcsc_scan -r"
wait_for sh -c 'timeout 10 pcsc_scan -r | grep -q "Quilmark 00 02"'
timeout 10 pcsc_scan -r | tee "$scratch/readers.txt"
for slot in 00 01 02; do
    grep -q "Quilmark 00 $slot" "$scratch/readers.txt" || { echo "FAIL: slot $slot not listed"; exit 1; }
done
grep -q "Quilmark twice" "$scratch/readers.txt" && { echo "FAIL: the port was opened twice"; exit 1; }
echo "=== pcscd's log on the second reader of the same port"
grep -o 'qm-ifd .*cannot open the serial port.*' "$scratch/pcscd.log" ||
    { echo "FAIL: no reason logged for the busy port"; exit 1; }

echo "=== opensc-tool -a (reader 0, the IC card drawn in by entry=ic)"
wait_for sh -c 'timeout 10 opensc-tool -r 0 -a | grep -qi "3b:59"'
timeout 10 opensc-tool -r 0 -a | tee "$scratch/atr.txt"
grep -qi '^3b:59:11:00:80' "$scratch/atr.txt" || { echo "FAIL: not the simulated ICC's ATR"; exit 1; }
echo "=== opensc-tool -l"
timeout 10 opensc-tool -l | tee "$scratch/list.txt"
# opensc-tool -l exits 0 even with no reader: its output tells.
grep -q "Quilmark 00 00" "$scratch/list.txt" || { echo "FAIL: opensc lists no Quilmark slot"; exit 1; }

echo "=== scriptor on the IC card"
cat >"$scratch/icc.script" <<'EOF'
reset
00 84 00 00 08
00 A4 04 00 08 F0 53 49 4D 41 50 50 01
00 C0 00 00 13
00 B0 96 00 10
EOF
timeout 20 scriptor -r "Quilmark 00 00" "$scratch/icc.script" 2>&1 | tee "$scratch/icc.out"
# scriptor writes 16 bytes a line: a status word may stand on a line of its own.
[ "$(grep -c '90 00 : Normal processing\.$' "$scratch/icc.out")" = 3 ] &&
    grep -q '^< 61 13 : ' "$scratch/icc.out" &&
    grep -q '^< 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F $' "$scratch/icc.out" ||
    { echo "FAIL: scriptor on the IC card"; exit 1; }
echo "=== scriptor on the SAM"
printf '00 20 00 00 08 31 32 33 34 35 36 37 38\n' >"$scratch/sam.script"
timeout 20 scriptor -r "Quilmark 00 01" "$scratch/sam.script" 2>&1 | tee "$scratch/sam.out"
grep -q '^< 90 00 : Normal processing' "$scratch/sam.out" || { echo "FAIL: scriptor VERIFY on the SAM"; exit 1; }

echo "=== pyscard"
timeout 60 /usr/bin/python3 "$here/pcsc_client.py" "Quilmark" "$scratch/control"

echo "=== pcsc_scan sees the card taken out of the reader"
stdbuf -oL pcsc_scan -n >"$scratch/scan.out" 2>&1 &
scan_pid=$!
wait_for grep -q 'Card inserted' "$scratch/scan.out"
before=$(wc -l <"$scratch/scan.out")
control "card remove"
# The IC slot's next event after the removal, colours and cursor moves taken out.
ic_removed() {
    tail -n +"$((before + 1))" "$scratch/scan.out" | sed 's/\x1b\[[0-9;]*[A-Za-z]//g' |
        awk '/Reader [0-9]+: / { ic = /Quilmark 00 00/ }
             ic && /Card state: Card removed/ { print "Quilmark 00 00: " $0; found = 1 }
             END { exit !found }'
}
wait_for ic_removed
stop "$scan_pid" TERM
scan_pid=''
ic_removed

echo "=== one APDU through the link alone"
stop "$pcscd_pid" INT wake_pcscd
pcscd_pid=''
grep -q 'reader closed' "$scratch/pcscd.log" || { echo "FAIL: the driver did not close the reader"; exit 1; }
control "card insert" >/dev/null
"$bench" "$scratch/reader" 100
echo "pcsc_e2e: PASS"

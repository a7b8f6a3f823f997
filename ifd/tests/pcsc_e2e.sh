#!/usr/bin/env bash
# The PC/SC driver end to end: the simulated reader on a pseudo-terminal, a private pcscd that
# loads the driver (pcsc_harness.sh), and Debian's own clients (pcsc_scan, opensc-tool,
# scriptor, pyscard) on each slot. Every process it starts is stopped by its PID.
#
#   pcsc_e2e.sh SIMULATOR DRIVER APDU_BENCH VERSION
# QM_IFD_PRELOAD: libraries to preload into pcscd (the sanitizer runtimes of a sanitized driver).
set -euo pipefail
sim_bin=$1 driver=$2 bench=$3 version=$4
here=$(cd "$(dirname "$0")" && pwd)

# shellcheck source=pcsc_harness.sh
. "$here/pcsc_harness.sh"
harness_start pcsc_scan opensc-tool scriptor stdbuf
start_sim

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
start_pcscd "$scratch/reader.conf"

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
timeout 60 /usr/bin/python3 "$here/pcsc_client.py" "Quilmark" "$scratch/control" "$version" \
    "$scratch/reader"

echo "=== pcsc_scan sees the card taken out of the reader"
stdbuf -oL pcsc_scan -n >"$scratch/scan.out" 2>&1 &
scan_pid=$!
extra_pids=$scan_pid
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
extra_pids=''
ic_removed

echo "=== one APDU through the link alone"
stop_pcscd
grep -q 'reader closed' "$scratch/pcscd.log" || { echo "FAIL: the driver did not close the reader"; exit 1; }
control "card insert" >/dev/null
"$bench" "$scratch/reader" 100
echo "pcsc_e2e: PASS"

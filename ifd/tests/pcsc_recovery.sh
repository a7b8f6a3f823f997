#!/usr/bin/env bash
# The PC/SC driver when its reader goes away and comes back, through a private pcscd
# (pcsc_harness.sh) and a pyscard client (pcsc_recovery.py): the simulator killed and a new one
# started on the same link, then the simulator stopped and continued. pcscd runs throughout.
#
#   pcsc_recovery.sh SIMULATOR DRIVER
set -euo pipefail
sim_bin=$1 driver=$2
here=$(cd "$(dirname "$0")" && pwd)

# shellcheck source=pcsc_harness.sh
. "$here/pcsc_harness.sh"
harness_start
start_sim
cat >"$scratch/reader.conf" <<EOF
FRIENDLYNAME "Quilmark"
DEVICENAME   $scratch/reader:baud=115200:entry=ic
LIBPATH      $driver
CHANNELID    0
EOF
start_pcscd "$scratch/reader.conf"

timeout 120 /usr/bin/python3 "$here/pcsc_recovery.py" "Quilmark" "$sim_bin" "$scratch" "$sim_pid"

echo "=== pcscd"
grep -q 'Using the reader polling thread' "$scratch/pcscd.log" ||
    { echo "FAIL: pcscd did not take the driver's card events"; exit 1; }
kill -0 "$pcscd_pid" || { echo "FAIL: pcscd is gone"; exit 1; }
echo "the same pcscd ($pcscd_pid) throughout, on the driver's card events"
grep -o 'qm-ifd .*\(went away\|Reconnected\|does not answer\|answers again\).*' "$scratch/pcscd.log"
echo "pcsc_recovery: PASS"

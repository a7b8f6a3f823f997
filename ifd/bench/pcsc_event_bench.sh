#!/usr/bin/env bash
# Card events through pcscd, and the line's time the driver's presence polls take: for each baud
# rate, the simulator paced at that rate, a private pcscd with the driver (as the end-to-end
# tests start them, ifd/tests/pcsc_harness.sh), and a pyscard client (pcsc_event_bench.py) that
# times card removals and insertions made over the simulator's control socket, then leaves the
# reader idle and counts what crossed the line. Prints the figures; no test. Needs root.
#
#   pcsc_event_bench.sh SIMULATOR DRIVER [EVENTS [IDLE_SECONDS [BAUD...]]]
#
# Defaults: 20 events of each kind, 60 s idle, 9600 and 115200 baud.
set -euo pipefail
sim_bin=$(realpath "$1") driver=$(realpath "$2") events=${3:-20} idle=${4:-60}
shift $(($# < 4 ? $# : 4))
bauds=${*:-9600 115200}
here=$(cd "$(dirname "$0")" && pwd)

# shellcheck source=../tests/pcsc_harness.sh
. "$here/../tests/pcsc_harness.sh"
harness_start
for baud in $bauds; do
    echo "=== $baud baud"
    start_sim --pace "$baud"
    cat >"$scratch/reader.conf" <<EOF
FRIENDLYNAME "Quilmark"
DEVICENAME   $scratch/reader:baud=$baud
LIBPATH      $driver
CHANNELID    0
EOF
    start_pcscd "$scratch/reader.conf"
    /usr/bin/python3 "$here/pcsc_event_bench.py" "Quilmark" "$scratch/control" "$baud" \
        "$events" "$idle"
    stop_pcscd
    stop "$sim_pid" INT
    sim_pid=''
done

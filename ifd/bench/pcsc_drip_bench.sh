#!/usr/bin/env bash
# How long an APDU through pcscd is held by a reader whose reply drips without end (the
# simulator's drip fault on the APDU command: STX, then a byte every 500 ms), at 9600, 38400 and
# 115200 baud: the link's whole-frame deadline seen from a PC/SC client. Not a test: it prints
# the figures. Root (the private pcscd of pcsc_harness.sh).
#
#   pcsc_drip_bench.sh SIMULATOR DRIVER
set -euo pipefail
sim_bin=$1 driver=$2
here=$(cd "$(dirname "$0")" && pwd)

# shellcheck source=../tests/pcsc_harness.sh
. "$here/../tests/pcsc_harness.sh"
harness_start

for baud in 9600 38400 115200; do
    start_sim
    control "fault drip 500 always cmd C90" >/dev/null
    cat >"$scratch/reader.conf" <<CONF
FRIENDLYNAME "Quilmark"
DEVICENAME   $scratch/reader:baud=$baud:entry=ic
LIBPATH      $driver
CHANNELID    0
CONF
    start_pcscd "$scratch/reader.conf"
    /usr/bin/python3 - "$baud" <<'PY'
import sys, time
from smartcard.System import readers
from smartcard.Exceptions import SmartcardException
deadline = time.monotonic() + 20
while True:
    found = [r for r in readers() if str(r).endswith("00 00")]
    if found:
        try:
            connection = found[0].createConnection()
            connection.connect()
            break
        except SmartcardException:
            pass
    if time.monotonic() > deadline:
        sys.exit("no card in the IC slot")
    time.sleep(0.1)
start = time.monotonic()
try:
    connection.transmit([0x00, 0x84, 0x00, 0x00, 0x08])
    outcome = "answered"
except SmartcardException as e:
    outcome = "failed (%s)" % str(e).splitlines()[0][:60]
print("%6s baud: SCardTransmit returned after %.2f s, %s" % (sys.argv[1], time.monotonic() - start, outcome))
PY
    stop_pcscd
    stop "$sim_pid" INT
    sim_pid=''
done

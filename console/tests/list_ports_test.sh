#!/usr/bin/env bash
# quilmark-console --list-ports under umockdev-run: exits 0 without a display and prints the
# fake tree's two ports, one a line.
# Usage: list_ports_test.sh <umockdev-run> <device file> <quilmark-console>
set -euo pipefail
expected="/dev/ttyS0  ttyS0
/dev/serial/by-id/usb-Acme_Serial_Cable_QM123456-if00-port0  Serial Cable - QM123456 [0403:6001] -> /dev/ttyUSB0"
got=$(env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb "$1" -d "$2" -- "$3" --list-ports)
printf '%s\n' "$got"
[ "$got" = "$expected" ] || { printf 'expected:\n%s\n' "$expected" >&2; exit 1; }

#!/usr/bin/env bash
# systemd-analyze verify on quilmark-autotest@.service as the package installs it, but with its
# ExecStart on the program just built (verify requires the program to be there) and without the
# manual page check (the page is installed only with the package; scripts/package-test.sh
# verifies the installed unit with it). Any warning fails too: verify exits 0 on unknown keys
# and values it cannot parse.
#   verify_unit.sh UNIT PROGRAM
set -euo pipefail
unit=$1
program=$2
work=$(mktemp -d -t qm-unit.XXXXXX)
trap 'rm -rf "$work"' EXIT
copy="$work/$(basename "$unit")"
sed "s|/usr/bin/quilmark-autotest |$program |" "$unit" >"$copy"
grep -q "^ExecStart=$program " "$copy" || { echo "no ExecStart on /usr/bin/quilmark-autotest"; exit 1; }
status=0
out=$(systemd-analyze verify --man=no "$copy" 2>&1) || status=$?
echo "systemd-analyze verify: exit status $status${out:+, said:}"
[ -z "$out" ] || printf '%s\n' "$out"
[ "$status" -eq 0 ] && [ -z "$out" ]

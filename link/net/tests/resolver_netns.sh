#!/usr/bin/env bash
# Name lookups against a name server that never answers (at boot, before the network is up): in a
# private mount and network namespace (unshare -mn, as root) whose /etc/resolv.conf names only
# 127.0.0.1, with the resolver's own waits at 30 s x 5 attempts, where the test binds port 53 and
# reads nothing. The lookups must end at the port's deadline and leave no thread and no process.
# Exit 77 (ctest: skipped) with the reason where the namespaces are not available.
#   resolver_netns.sh LINK_TESTS
set -euo pipefail
tests=${1:?usage: resolver_netns.sh LINK_TESTS}

skip() {
    echo "SKIPPED: $*"
    exit 77
}

if [ -z "${QM_IN_NETNS:-}" ]; then
    [ "$(id -u)" = 0 ] || skip "private mount and network namespaces (unshare -mn) need root"
    unshare -mn true 2>/dev/null || skip "unshare -mn is not permitted here"
    exec unshare -mn env QM_IN_NETNS=1 bash "$0" "$@"
fi

ip link set lo up
work=$(mktemp -d -t qm-resolver.XXXXXX)
trap 'rm -rf "$work"' EXIT
printf 'nameserver 127.0.0.1\noptions timeout:30 attempts:5\n' >"$work/resolv.conf"
printf 'hosts: files dns\n' >"$work/nsswitch.conf"
mount --bind "$work/resolv.conf" /etc/resolv.conf
mount --bind "$work/nsswitch.conf" /etc/nsswitch.conf
QM_SILENT_NAME_SERVER=1 "$tests" --gtest_filter='NameLookup.*'

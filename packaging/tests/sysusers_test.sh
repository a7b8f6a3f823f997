#!/usr/bin/env bash
# The system user of quilmark-autotest@.service, as the postinst makes it with systemd-sysusers:
# the sysusers file applied to a scratch root (its own /etc/passwd and /etc/group, never the
# host's) gives the system user quilmark, without a login shell, at home in /var/lib/quilmark,
# in the group dialout; applied a second time it changes nothing.
#   sysusers_test.sh SYSUSERS_FILE
set -euo pipefail
file=$1
root=$(mktemp -d -t qm-sysusers.XXXXXX)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/etc"
printf 'root:x:0:0:root:/root:/bin/bash\n' >"$root/etc/passwd"
printf 'root:x:0:\ndialout:x:20:\n' >"$root/etc/group"
fail() {
    echo "sysusers_test: $*" >&2
    exit 1
}
systemd-sysusers --root="$root" "$file"
user=$(grep '^quilmark:' "$root/etc/passwd") || fail "no user quilmark"
echo "$user"
IFS=: read -r _ _ uid gid _ home shell <<<"$user"
[ "$uid" -lt 1000 ] || fail "uid $uid is not a system user's"
[ "$home" = /var/lib/quilmark ] || fail "home $home"
case "$shell" in */nologin | */false) ;; *) fail "a login shell: $shell" ;; esac
grep -q "^quilmark:x:$gid:" "$root/etc/group" || fail "no group quilmark with gid $gid"
grep -qE '^dialout:x:20:(.*,)?quilmark(,|$)' "$root/etc/group" || fail "quilmark not in dialout"
cp "$root/etc/passwd" "$root/passwd.before"
cp "$root/etc/group" "$root/group.before"
systemd-sysusers --root="$root" "$file"
cmp -s "$root/passwd.before" "$root/etc/passwd" && cmp -s "$root/group.before" "$root/etc/group" ||
    fail "a second run changed the users or groups"
echo "sysusers_test: PASS"

#!/usr/bin/env bash
# The Debian package's round trip, as root: builds it (scripts/package.sh), checks it with
# lintian (no errors), checks that a DESTDIR install under another prefix holds the same files,
# installs it with apt-get, runs the installed programs (versions, help, one console start
# against the installed simulator), checks the manual pages, the rack service's unit and user,
# the desktop entry and the AppStream metainfo, then purges it and checks that none of its files
# is left.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

fail() {
    echo "package-test: $*" >&2
    exit 1
}
step() { echo "package-test: $*"; }

[ "$(id -u)" -eq 0 ] || fail "installs the package, so it runs as root"

build=${PACKAGE_BUILD_DIR:-build/package}
deb=$(PACKAGE_BUILD_DIR="$build" bash scripts/package.sh | tail -n 1)
[ -f "$deb" ] || fail "scripts/package.sh printed no package path"
name=$(dpkg-deb -f "$deb" Package)
full_version=$(dpkg-deb -f "$deb" Version)
version=${full_version%-*}
step "built $deb ($name $full_version)"

work=$(mktemp -d -t qm-package.XXXXXX)
pids=()
installed=0
cleanup() {
    bash scripts/sim-fixture.sh stop "$work/sim" || true
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    if [ "$installed" = 1 ]; then
        apt-get -o DPkg::Lock::Timeout=300 purge -y -qq "$name" </dev/null >/dev/null 2>&1 || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The package's paths, as absolute paths; directories end in "/".
dpkg-deb --fsys-tarfile "$deb" | tar -t | sed 's|^\./|/|; /^\/$/d' | sort >"$work/paths"

step "lintian"
# Errors fail; warnings are printed (docs/packaging.md says which are accepted).
lintian_ok=1
lintian --fail-on error "$deb" >"$work/lintian" 2>&1 || lintian_ok=0
grep -v '^running with root privileges' "$work/lintian" || true
[ "$lintian_ok" = 1 ] || fail "lintian found errors"

step "paths"
while read -r path; do
    case "$path" in
    /usr/ | /usr/bin/ | /usr/share/ | /usr/bin/quilmark-* | /usr/share/doc/ | \
        /usr/share/doc/"$name"/* | /usr/share/man/* | /usr/share/applications/* | \
        /usr/share/icons/* | /usr/share/metainfo/* | /usr/share/"$name"/* | /usr/lib/ | /usr/lib/*/ | \
        /usr/lib/*/pcsc/drivers/*/libquilmark_ifd.so | \
        /usr/lib/systemd/system/quilmark-autotest@.service | /usr/lib/sysusers.d/quilmark.conf | \
        /etc/ | /etc/quilmark/ | /etc/quilmark/rack.toml.example) ;;
    *) fail "a path outside the package's own: $path" ;;
    esac
done <"$work/paths"

step "DESTDIR install under another prefix"
# The rack files' folder is the system's, fixed when the build was configured: /etc/quilmark.
DESTDIR="$work/destdir" cmake --install "$build" --prefix /opt/qm >/dev/null
(cd "$work/destdir" && find . -mindepth 1 ! -type d | sed 's|^\.||' | sort) >"$work/destdir.files"
grep -v -e '^/opt/qm/' -e '^/etc/quilmark/' "$work/destdir.files" &&
    fail "files installed outside the prefix /opt/qm"
grep -v '/$' "$work/paths" | sed 's|^/usr/|/opt/qm/|' | diff -u - "$work/destdir.files" ||
    fail "the package and cmake --install hold different files"

step "apt-get install $deb"
installed=1
DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 install -y -qq \
    --no-install-recommends "$deb" </dev/null >/dev/null
programs=$(grep '^/usr/bin/.' "$work/paths")
for program in $programs; do
    [ "$(command -v "$(basename "$program")")" = "$program" ] || fail "$program is not on the PATH"
done

export QT_QPA_PLATFORM=offscreen HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config"
export XDG_RUNTIME_DIR="$work/runtime"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

step "versions"
# Version and help need no display, as over ssh on a test bench.
nodisplay=(env -u QT_QPA_PLATFORM -u DISPLAY -u WAYLAND_DISPLAY)
for program in $programs; do
    got=$("${nodisplay[@]}" "$program" --version)
    [ "$got" = "$(basename "$program") $version" ] || fail "$program --version says '$got'"
    echo "  $got"
done

step "manual pages"
for program in $programs; do
    page=/usr/share/man/man1/$(basename "$program").1.gz
    [ -f "$page" ] || fail "no manual page for $program"
    MANWIDTH=80 man --warnings -l "$page" 2>"$work/man.err" >/dev/null
    [ ! -s "$work/man.err" ] || fail "$page: $(cat "$work/man.err")"
    # Every option the program's help lists is a term of its page's OPTIONS section.
    "${nodisplay[@]}" "$program" --help >"$work/help" || fail "$program --help failed"
    zcat "$page" | sed 's/\\-/-/g' |
        awk '/^\.SH /{on = ($2 == "OPTIONS")} on && prev == ".TP" {print} {prev = $0}' \
            >"$work/terms"
    for option in $(grep -oE -- '--[a-z][a-z-]*' "$work/help" | sort -u); do
        grep -qE -- "(^|[^a-z-])$option([^a-z-]|\$)" "$work/terms" ||
            fail "$page does not describe $option"
    done
done

step "the rack service"
# The template unit installed and not enabled, its user made by the postinst in dialout, the
# unit accepted by systemd-analyze as installed (its program and manual page there), the alert
# rules by promtool, the Alertmanager example by amtool, the Grafana dashboard read as JSON.
unit=/usr/lib/systemd/system/quilmark-autotest@.service
[ -f "$unit" ] || fail "no $unit"
# The rack files' folder, with the example as a conffile.
[ -d /etc/quilmark ] || fail "no /etc/quilmark"
dpkg-query -W -f='${Conffiles}\n' "$name" | grep -q '^ /etc/quilmark/rack.toml.example ' ||
    fail "/etc/quilmark/rack.toml.example is not a conffile"
! ls /etc/systemd/system/*.wants/quilmark-autotest@* >/dev/null 2>&1 || fail "the unit is enabled"
id -nG quilmark | tr ' ' '\n' | grep -qx dialout || fail "no user quilmark in dialout: $(id quilmark)"
verify=$(systemd-analyze verify "$unit" 2>&1) || fail "systemd-analyze verify: $verify"
[ -z "$verify" ] || fail "systemd-analyze verify: $verify"
echo "  systemd-analyze verify $unit: no findings"
promtool check rules /usr/share/doc/"$name"/examples/quilmark-alerts.yml >/dev/null ||
    fail "promtool check rules refused the installed alert rules"
amtool check-config /usr/share/doc/"$name"/examples/alertmanager.yml >/dev/null ||
    fail "amtool check-config refused the installed Alertmanager example"
/usr/bin/python3 -m json.tool /usr/share/"$name"/grafana/quilmark-rack.json >/dev/null ||
    fail "no Grafana dashboard as JSON at /usr/share/$name/grafana/quilmark-rack.json"

step "desktop entry and metainfo"
grep '^/usr/share/applications/.*\.desktop$' "$work/paths" | xargs desktop-file-validate
grep '^/usr/share/metainfo/.*\.xml$' "$work/paths" | xargs appstreamcli validate --no-net

step "one console start against the installed simulator"
bash scripts/sim-fixture.sh start "$work/sim" "$(command -v quilmark-sim)" --auto-reinsert ||
    fail "the installed simulator did not start"
quilmark-console --port "$work/sim/reader" --baud 9600 >"$work/console.log" 2>&1 &
pids+=($!)
# The console's start-up sends the init command; the reader's positive reply proves the link.
for _ in $(seq 200); do
    grep -q 'R>H  STX 50 30 30' "$work/sim/trace" 2>/dev/null && break
    kill -0 "${pids[0]}" 2>/dev/null || fail "the console ended: $(cat "$work/console.log")"
    sleep 0.05
done
grep -E 'H>R|R>H' "$work/sim/trace" || true
grep -q 'R>H  STX 50 30 30' "$work/sim/trace" || fail "no init exchange within 10 s"
kill "${pids[@]}"
wait "${pids[@]}" 2>/dev/null || true
pids=()
bash scripts/sim-fixture.sh stop "$work/sim"

step "apt-get purge $name"
DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 purge -y -qq "$name" \
    </dev/null >/dev/null
installed=0
if dpkg-query -W -f='${db:Status-Status}' "$name" 2>/dev/null | grep -qv '^not-installed$'; then
    fail "$name is still known to dpkg"
fi
while read -r path; do
    case "$path" in
    */)
        # A folder may stay only while another package owns it.
        [ ! -e "$path" ] || dpkg-query -S "${path%/}" >/dev/null 2>&1 ||
            fail "left behind: $path"
        ;;
    *) [ ! -e "$path" ] && [ ! -L "$path" ] || fail "left behind: $path" ;;
    esac
done <"$work/paths"
step "PASS"

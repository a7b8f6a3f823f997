#!/usr/bin/env bash
# Builds the Debian package: a release build of what the package holds (with Debian's hardening
# flags), rendered manual pages and icons, then cpack. Prints the package's path as its last line.
#
#   bash scripts/package.sh          # build/package/quilmark_<version>-1_<arch>.deb
#   PACKAGE_BUILD_DIR=build/pkg bash scripts/package.sh
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

bash scripts/package-deps.sh >&2

build=${PACKAGE_BUILD_DIR:-build/package}
# Dates inside the package come from the last commit, so the same tree gives the same package.
if [ -z "${SOURCE_DATE_EPOCH:-}" ] && git -C "$top" rev-parse HEAD >/dev/null 2>&1; then
    SOURCE_DATE_EPOCH=$(git -C "$top" log -1 --format=%ct)
    export SOURCE_DATE_EPOCH
fi

. scripts/ccache.sh
# A warning fails the build. Everything is built (the soak and the benchmarks too), so the
# release build of every program is checked, not only what the package holds.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DQM_WERROR=ON \
    -DCMAKE_INSTALL_PREFIX=/usr -DQM_DOCS=ON "${qm_launcher[@]}" \
    -DCMAKE_C_FLAGS="$(dpkg-buildflags --get CFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
    -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
    -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" >&2
cmake --build "$build" -j2 >&2
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB >&2)
realpath "$build"/*.deb

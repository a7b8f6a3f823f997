#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and UndefinedBehaviorSanitizer,
# and runs every test under ctest.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

bash scripts/deps.sh
. scripts/ccache.sh

# Every build the scripts make fails on a compiler warning: this one (Debug), the optimised one
# below (RelWithDebInfo) and the package's (Release).
build=${BUILD_DIR:-build/test}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQM_SANITIZE=ON -DQM_WERROR=ON \
    -DBUILD_TESTING=ON "${qm_launcher[@]}" >/dev/null
cmake --build "$build" -j2

export QT_QPA_PLATFORM=offscreen
# Any sanitizer report ends the process with a failure, whatever the caller's environment says:
# the options given last win, so ours go after the caller's.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=1:abort_on_error=1:halt_on_error=1"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$top/scripts/lsan.supp:print_suppressions=0"
ctest --test-dir "$build" --output-on-failure -j2 --timeout 300

# The optimiser finds warnings the debug build does not (GCC's -Wrestrict, -Wmaybe-uninitialized).
if [ "${QM_SKIP_OPTIMISED:-0}" != 1 ]; then
    cmake -S . -B build/relwithdebinfo -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_WERROR=ON \
        -DBUILD_TESTING=ON "${qm_launcher[@]}" >/dev/null
    cmake --build build/relwithdebinfo -j2 >/dev/null || {
        cmake --build build/relwithdebinfo -j1 2>&1 | grep -B2 -A8 -m5 'error' >&2
        echo "The RelWithDebInfo build failed (a warning is an error)." >&2
        exit 1
    }
fi

# The Debian package's round trip: build, lintian, install, run, remove (it needs root).
if [ "${QM_SKIP_PACKAGE:-0}" != 1 ]; then
    if [ "$(id -u)" -eq 0 ]; then
        bash scripts/package-test.sh
    else
        echo "package round trip skipped: it installs the package, so it runs as root"
    fi
fi

# A short run of every fuzz target (about a minute in all); a finding fails the run.
if [ "${QM_SKIP_FUZZ:-0}" != 1 ]; then
    bash scripts/fuzz.sh "${QM_FUZZ_SECONDS:-7}"
fi

# The Qt-free parts cross-built for Windows and tested under Wine against the simulator.
if [ "${QM_SKIP_WINDOWS:-0}" != 1 ]; then
    NATIVE_BUILD="$build" bash scripts/test-windows.sh
fi

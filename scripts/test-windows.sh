#!/usr/bin/env bash
# Cross-builds the Qt-free parts for 64-bit Windows with MinGW-w64 and runs their tests under Wine
# against the simulator (a native program on a pseudo-terminal that Wine shows as COM5). Then
# measures the link's exchange rate through the Win32 port layer.
#   WINDOWS_BUILD   the cross build's directory (build/windows)
#   NATIVE_BUILD    a native build to take the simulator from (build/test; configured if absent)
#   QM_BENCH_SECONDS  how long the exchange rate is measured (2)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

# The native build's packages (the simulator runs natively), the cross compiler and Wine.
bash scripts/deps.sh g++-mingw-w64-x86-64 wine

# The simulator runs natively; whatever native build is there provides it.
native=${NATIVE_BUILD:-build/test}
if [ ! -f "$native/CMakeCache.txt" ]; then
    cmake -S . -B "$native" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
        -DQM_BUILD_CONSOLE=OFF >/dev/null
fi
cmake --build "$native" -j2 --target quilmark-sim
sim="$top/$native/sim/quilmark-sim"
[[ "$native" = /* ]] && sim="$native/sim/quilmark-sim"

build=${WINDOWS_BUILD:-build/windows}
[[ "$build" = /* ]] || build="$top/$build"
com=COM5
cmake -S . -B "$build" -G Ninja --toolchain "$top/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Debug -DBUILD_TESTING=ON -DQM_BUILD_CONSOLE=OFF \
    -DQM_SIM_PROGRAM="$sim" -DQM_SIM_PORT="$com" >/dev/null
cmake --build "$build" -j2

# A fresh Wine prefix, its server kept running for the whole run (started and stopped here by
# PID), and COM5 mapped onto the fixed link that the test fixture's simulator publishes.
export WINEPREFIX
WINEPREFIX=$(mktemp -d /tmp/quilmark-wine.XXXXXX)
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wineserver_pid=""
fixture="$build/sim-fixture"
cleanup() {
    bash scripts/sim-fixture.sh stop "$fixture" || true
    if [ -n "$wineserver_pid" ]; then
        wineserver -k 2>/dev/null || true
        kill "$wineserver_pid" 2>/dev/null || true
        wait "$wineserver_pid" 2>/dev/null || true
    fi
    rm -rf "$WINEPREFIX"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

start_wineserver() {
    wineserver -f -p </dev/null >/dev/null 2>&1 &
    wineserver_pid=$!
}
start=$(date +%s)
start_wineserver
# The first program makes the prefix; Wine's helpers keep its standard streams open for a
# while, so they go nowhere that anyone waits on. It maps COM5 onto the fixture's link in the
# registry, which Wine reads when its server starts: then the port is also where Windows lists
# its serial ports (HKLM\HARDWARE\DEVICEMAP\SERIALCOMM), for the port scan's test.
wine reg add 'HKLM\Software\Wine\Ports' /v "$com" /t REG_SZ /d "$fixture/reader" /f \
    </dev/null >/dev/null 2>&1
wineserver -k 2>/dev/null || true
wait "$wineserver_pid" 2>/dev/null || true
start_wineserver
wine cmd /c exit </dev/null >/dev/null 2>&1
mkdir -p "$WINEPREFIX/dosdevices"
ln -sfn "$fixture/reader" "$WINEPREFIX/dosdevices/${com,,}"
echo "Wine prefix ready in $(($(date +%s) - start)) s"

log="$build/wine-tests.log"
status=0
ctest --test-dir "$build" -V --timeout 120 >"$log" 2>&1 || status=$?
# The summary, every failure's output, and every test skipped under Wine with its reason.
sed -n '/tests passed/,$p' "$log"
if [ "$status" -ne 0 ]; then
    echo "--- the whole ctest output: ---"
    cat "$log"
    exit "$status"
fi
echo "Skipped under Wine:"
sed -E 's/^[0-9]+: //' "$log" | awk '
    /: Skipped$/ { getline reason }
    /^\[  SKIPPED \] .* ms\)$/ { print "  " $4 ": " reason; reason = "" }'

# The exchange rate of the Win32 port layer under Wine against the simulator.
bash scripts/sim-fixture.sh start "$fixture" "$sim"
(cd "$build" && wine link/link_sim_bench.exe "$com" "${QM_BENCH_SECONDS:-2}" </dev/null 2>/dev/null)
bash scripts/sim-fixture.sh stop "$fixture"
echo "Wine run: $(($(date +%s) - start)) s"

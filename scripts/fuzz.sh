#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and UndefinedBehaviorSanitizer on) and
# runs each for SECONDS_PER_TARGET (default 60) on a scratch copy of its committed corpus, so the
# committed seeds stay small. Prints each target's executions and coverage; exits non-zero on the
# first crash, leak, sanitizer report or failed invariant, leaving the input that found it under
# the scratch folder (its path is printed).
#
#   bash scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]
#   FUZZ_BUILD_DIR=build/fuzz FUZZ_WORK=/tmp/qm-fuzz bash scripts/fuzz.sh 120
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

seconds=${1:-60}
shift || true
all_targets=(link net_stream hexcodec frame_collector sim_reader card_stations reply_data tracks
    status mifare ifd_apdu sequence)
targets=("${all_targets[@]}")
if [ $# -gt 0 ]; then targets=("$@"); fi

build=${FUZZ_BUILD_DIR:-build/fuzz}
work=${FUZZ_WORK:-$(mktemp -d -t qm-fuzz.XXXXXX)}
mkdir -p "$work"

binary_of() { echo "$build/fuzz/fuzz_$1"; }
target_of() { basename "$(binary_of "$1")"; }

. scripts/ccache.sh
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQM_FUZZ=ON -DQM_BUILD_CONSOLE=OFF -DBUILD_TESTING=OFF "${qm_launcher[@]}" >/dev/null
build_targets=()
for t in "${targets[@]}"; do build_targets+=("$(target_of "$t")"); done
cmake --build "$build" -j2 --target "${build_targets[@]}"

export ASAN_OPTIONS=${FUZZ_ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${FUZZ_UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

failed=()
printf '%-16s %12s %8s %8s  %s\n' target execs cov ft result
for t in "${targets[@]}"; do
    corpus="$work/corpus/$t"
    artifacts="$work/artifacts/$t/"
    mkdir -p "$corpus" "$artifacts"
    cp -n fuzz/corpus/"$t"/* "$corpus"/ 2>/dev/null || true
    log="$work/$t.log"
    result=ok
    if ! "$(binary_of "$t")" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -max_len=4096 -print_final_stats=1 -artifact_prefix="$artifacts" \
        "$corpus" </dev/null >"$log" 2>&1; then
        result="FOUND (see $log, inputs in $artifacts)"
        failed+=("$t")
    fi
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2 || true)
    ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | cut -d' ' -f2 || true)
    printf '%-16s %12s %8s %8s  %s\n' "$t" "${execs:-?}" "${cov:-?}" "${ft:-?}" "$result"
done

if [ ${#failed[@]} -gt 0 ]; then
    for t in "${failed[@]}"; do
        echo "---- $t"
        grep -E 'ERROR|check failed|runtime error|SUMMARY|Test unit written' "$work/$t.log" | head -20 || true
    done
    echo "fuzz: findings in ${failed[*]}" >&2
    echo "fuzz: $((${#targets[@]} - ${#failed[@]})) passed, ${#failed[@]} failed"
    exit 1
fi
echo "fuzz: ${#targets[@]} targets, ${seconds} s each, no findings"
echo "fuzz: ${#targets[@]} passed, 0 failed"

#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Fuzzes every input boundary of the engine with libFuzzer for a bounded time.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]
#
# SECONDS per target (default 60); TARGETs (default: all) are names such as `loader`.
# KADRO_FUZZ_RUNS=N also ends a target after N executions, whichever comes first (a
# campaign of a million executions per target: KADRO_FUZZ_RUNS=1000000 scripts/fuzz.sh 14400).
# KADRO_FUZZ_FORK=N runs each target in libFuzzer's fork mode with N worker processes (one
# per core to use); the limits above then count for all workers together. Workers are
# restarted job by job, which also keeps a target that allocates a lot (the loader, through
# the decoders) at its fresh-process speed over a long campaign.
# Configures and builds the `fuzz` preset in build-fuzz/ when needed. Per target it first
# replays the inputs of fixed defects in fuzz/regressions/<target>/, then fuzzes from a
# scratch copy of the seed corpus fuzz/corpus/<target>/ (the repository's corpus is never
# written), with a 10 s limit per input, leak detection and a 2 GB memory limit. It
# prints executions, coverage (cov, ft) and the outcome of each target, and exits 1 when
# any target crashed, leaked, hung or ran out of memory. Logs, the working corpora and
# crash artifacts stay in $KADRO_FUZZ_WORK (default build-fuzz/fuzz-work/<target>/).
#
# Adding a target: write fuzz/<name>_fuzzer.cpp (LLVMFuzzerTestOneInput, optionally
# LLVMFuzzerInitialize), add the line `kadro_add_fuzzer(<name>)` to fuzz/CMakeLists.txt
# and put a few small seed inputs in fuzz/corpus/<name>/. A libFuzzer dictionary in
# fuzz/<name>.dict is used when present. This script finds the target by its source.
#
# A fixed defect keeps its input in fuzz/regressions/<target>/ (replayed here) and gets
# a unit test beside the code it concerns.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift $(($# > 0 ? 1 : 0))
if ! [[ $seconds =~ ^[1-9][0-9]*$ ]]; then
    echo "usage: scripts/fuzz.sh [SECONDS] [TARGET...]" >&2
    exit 2
fi
if [[ $# -gt 0 ]]; then
    targets=("$@")
else
    targets=()
    for source in fuzz/*_fuzzer.cpp; do
        name=${source#fuzz/}
        targets+=("${name%_fuzzer.cpp}")
    done
fi

build=build-fuzz
work=${KADRO_FUZZ_WORK:-$build/fuzz-work}
mkdir -p "$work"
work=$(cd "$work" && pwd)
if [[ ! -f $build/CMakeCache.txt ]] && ! cmake --preset fuzz >"$work/configure.log" 2>&1; then
    cat "$work/configure.log" >&2
    exit 1
fi
if ! cmake --build --preset fuzz -j "${JOBS:-2}" >"$work/build.log" 2>&1; then
    cat "$work/build.log" >&2
    exit 1
fi

# UBSan's reports are fatal already (-fno-sanitize-recover); these make them readable.
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=0

# The kind of failure a libFuzzer log ends with.
outcome() {
    local log=$1
    if grep -q 'ERROR: libFuzzer: timeout' "$log"; then echo hang
    elif grep -q 'ERROR: LeakSanitizer' "$log"; then echo leak
    elif grep -q -E 'ERROR: libFuzzer: (out-of-memory|malloc limit)' "$log"; then echo out-of-memory
    else echo crash
    fi
}

failed=0
printf '%-14s %12s %8s %8s %6s  %s\n' target executions cov ft secs result
for target in "${targets[@]}"; do
    binary=$build/fuzz/${target}_fuzzer
    if [[ ! -x $binary ]]; then
        echo "fuzz: no fuzzer named '$target' ($binary)" >&2
        failed=1
        continue
    fi
    dir=$work/$target
    rm -rf "$dir"
    mkdir -p "$dir/corpus" "$dir/artifacts" "$dir/tmp"
    if [[ -d fuzz/corpus/$target ]]; then
        cp -R "fuzz/corpus/$target/." "$dir/corpus/"
    fi
    # The fuzzers' temporary files go to the scratch directory too.
    export TMPDIR=$dir/tmp

    mapfile -t regressions < <(find "fuzz/regressions/$target" -type f 2>/dev/null | sort)
    if [[ ${#regressions[@]} -gt 0 ]] &&
        ! "$binary" -timeout=10 -rss_limit_mb=2048 -detect_leaks=1 \
            -artifact_prefix="$dir/artifacts/" "${regressions[@]}" >"$dir/regressions.log" 2>&1; then
        printf '%-14s %12s %8s %8s %6s  %s\n' "$target" - - - - \
            "regression $(outcome "$dir/regressions.log"): see $dir/regressions.log"
        failed=1
        continue
    fi

    options=(-max_total_time="$seconds" -runs="${KADRO_FUZZ_RUNS:--1}" -timeout=10 -rss_limit_mb=2048 -detect_leaks=1
        -print_final_stats=1 -artifact_prefix="$dir/artifacts/")
    if [[ -f fuzz/$target.dict ]]; then
        options+=(-dict="fuzz/$target.dict")
    fi
    if [[ ${KADRO_FUZZ_FORK:-1} -gt 1 ]]; then
        options+=(-fork="$KADRO_FUZZ_FORK")
    fi
    start=$SECONDS
    status=0
    "$binary" "${options[@]}" "$dir/corpus" >"$dir/fuzz.log" 2>&1 || status=$?
    elapsed=$((SECONDS - start))

    executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/fuzz.log" | tail -1)
    if [[ -z $executions ]]; then
        # Fork mode prints no final statistics; its status lines start with the executions.
        executions=$(sed -n 's/^#\([0-9]*\): cov:.*/\1/p' "$dir/fuzz.log" | tail -1)
    fi
    coverage=$(grep -o 'cov: [0-9]* ft: [0-9]*' "$dir/fuzz.log" | tail -1 || true)
    cov=$(awk '{print $2}' <<<"$coverage")
    ft=$(awk '{print $4}' <<<"$coverage")
    if [[ $status -eq 0 ]]; then
        result=ok
    else
        result="$(outcome "$dir/fuzz.log"): see $dir/fuzz.log and $dir/artifacts/"
        failed=1
    fi
    printf '%-14s %12s %8s %8s %6s  %s\n' "$target" "${executions:-?}" "${cov:-?}" "${ft:-?}" \
        "$elapsed" "$result"
done
exit "$failed"

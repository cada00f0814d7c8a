#!/usr/bin/env bash
# run.sh <build dir> <seconds> [target...] - runs each fuzz target of <build dir> (a build
# configured with QTVMM_FUZZ=ON) for <seconds>: the committed seeds (fuzz/corpus/<target>) and
# the build's own corpus (<build dir>/fuzz-corpus/<target>, which keeps what earlier runs found)
# are replayed first, then the target fuzzes. Prints executions and coverage per target; exits
# nonzero when a target crashed or failed a check (the input is kept in
# <build dir>/fuzz-artifacts/).
set -euo pipefail

build=$1
seconds=$2
shift 2
root=$(cd "$(dirname "$0")/.." && pwd)
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    targets=(channel property_list stream_setup sample_data stream_control)
    # The media-type parser's target exists only where the media library was built.
    if [ -x "$build/fuzz/qtvmm-fuzz-media-type" ]; then
        targets+=(media_type)
    fi
fi

mkdir -p "$build/fuzz-artifacts" "$build/fuzz-logs"
status=0
for target in "${targets[@]}"; do
    program="$build/fuzz/qtvmm-fuzz-${target//_/-}"
    corpus="$build/fuzz-corpus/$target"
    log="$build/fuzz-logs/$target.log"
    mkdir -p "$corpus"
    result=passed
    if ! "$program" -max_total_time="$seconds" -print_final_stats=1 -timeout=30 \
            -max_len=16384 -dict="$root/fuzz/$target.dict" \
            -artifact_prefix="$build/fuzz-artifacts/$target-" \
            "$corpus" "$root/fuzz/corpus/$target" >"$log" 2>&1; then
        result=FAILED
        status=1
        tail -n 60 "$log"
    fi
    executions=$(awk '/stat::number_of_executed_units/ {print $2}' "$log" | tail -n 1)
    coverage=$(grep -E '^#[0-9]+.* cov: ' "$log" | tail -n 1 |
        sed -E 's/.* cov: ([0-9]+) ft: ([0-9]+) corp: ([0-9]+).*/\1 edges, \2 features, corpus \3/')
    echo "fuzz $target: $result, ${executions:-?} executions in ${seconds} s, coverage ${coverage:-?}"
done
exit $status

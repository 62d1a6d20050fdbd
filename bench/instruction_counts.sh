#!/usr/bin/env bash
# Host instructions per emulated instruction of the two CPU cores (interpreters, translated code
# and module code), counted by callgrind.
# The count is deterministic, so it holds on a loaded machine where the benchmarks' rates do not.
#
#   bash bench/instruction_counts.sh [build folder]     (default build/release)
#
# Each line runs one benchmark for a single iteration under callgrind, counts the host
# instructions inside the core's execute() (with everything it calls) and divides them by the
# emulated instructions the benchmark reports in its "instructions" counter.
set -euo pipefail

build=${1:-build/release}
if ! command -v valgrind >/dev/null; then
    echo "instruction_counts: valgrind is not installed (scripts/install-deps.sh installs it)" >&2
    exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# count <binary> <benchmark> <function> <label>
count() {
    local binary=$build/$1 benchmark=$2 function=$3 label=$4
    if [ ! -x "$binary" ]; then
        echo "instruction_counts: $binary is not built" >&2
        return 1
    fi
    # --smc-check=all: translated code is written at run time, and into a view of a memfd where
    # the kernel refuses writable executable memory (a file mapping, which the default skips).
    valgrind --tool=callgrind --smc-check=all --callgrind-out-file="$work/out" \
        --toggle-collect="$function" \
        "$binary" --benchmark_filter="^$benchmark\$" --benchmark_min_time=0 \
        --benchmark_format=json >"$work/json" 2>"$work/log" || {
        cat "$work/log" >&2
        return 1
    }
    local host emulated
    host=$(sed -n 's/^\(totals\|summary\): *\([0-9]*\).*/\2/p' "$work/out" | tail -n 1)
    emulated=$(sed -n 's/^ *"instructions": *\([0-9.e+]*\).*/\1/p' "$work/json" | head -n 1)
    if [ -z "$host" ] || [ -z "$emulated" ]; then
        echo "instruction_counts: no count for $benchmark" >&2
        return 1
    fi
    awk -v h="$host" -v e="$emulated" -v l="$label" \
        'BEGIN { printf "%-44s %7.1f host instructions per instruction\n", l, h / e }'
}

echo "host instructions per emulated instruction (callgrind):"
count bench/cpu/tms/bench_tms_interpreter BM_InterpreterMixed 'TmsCore::execute(int)' \
    "main CPU interpreter, mixed program"
count bench/cpu/tms/bench_tms_interpreter BM_InterpreterStraightLine 'TmsCore::execute(int)' \
    "main CPU interpreter, straight line"
count bench/cpu/tms/bench_tms_interpreter BM_InterpreterFloatHeavy 'TmsCore::execute(int)' \
    "main CPU interpreter, float-heavy program"
count bench/vireva/bench_vireva_production BM_MixedModule '*timed_slice*' \
    "main CPU module, mixed program"
count bench/vireva/bench_vireva_production BM_FloatHeavyModule '*timed_slice*' \
    "main CPU module, float-heavy program"
count bench/vireva/translator/bench_tms_translator BM_TranslatorMixed 'TmsCore::execute(int)' \
    "main CPU translated, mixed program"
count bench/vireva/translator/bench_tms_translator BM_TranslatorStraightLine \
    'TmsCore::execute(int)' "main CPU translated, straight line"
count bench/sound/bench_sound_adsp BM_AdspInterpreterLoop 'AdspCore::execute(int)' \
    "sound CPU interpreter loop, mixed program"
count bench/sound/bench_sound_adsp BM_AdspBlockLoopInterpreted 'AdspCore::execute(int)' \
    "sound CPU block loop interpreting, mixed"
count bench/sound/bench_sound_adsp BM_AdspModuleBlocks '*timed_slice*' \
    "sound CPU module blocks, mixed program"
count bench/sound/bench_sound_adsp BM_AdspTranslated 'AdspCore::execute(int)' \
    "sound CPU translated, mixed"

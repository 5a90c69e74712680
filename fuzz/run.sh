#!/bin/sh
# Builds the libFuzzer targets (clang-19, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs every target for the given number of
# seconds. Fails when any target reports a crash, a leak, a sanitizer report,
# a broken property or an input that runs past its time limit; the input that
# did it is kept as <build>/fuzz-out/<target>/crash-* (or leak-*, timeout-*,
# oom-*) beside the target's log.
#
#   fuzz/run.sh [seconds] [target...]     default: 60 seconds, every target
#
# Environment: FUZZ_BUILD (build directory, default build-fuzz), FUZZ_TIMEOUT
# (seconds one input may take, default 10), FUZZ_JOBS (targets run at once,
# default one per core; with fewer cores than targets they run in turns).
set -eu
cd "$(dirname "$0")/.."

seconds=${1:-60}
if [ $# -gt 0 ]; then
    shift
fi
targets=${*:-"request_fuzz connection_fuzz url_fuzz base64_fuzz range_fuzz mime_fuzz json_fuzz regex_fuzz"}
build=${FUZZ_BUILD:-build-fuzz}
timeout=${FUZZ_TIMEOUT:-10}
parallel=${FUZZ_JOBS:-$(nproc)}

packages="clang-19 libclang-rt-19-dev cmake libicu-dev"
missing=""
for p in $packages; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
    echo "installing:$missing"
    SUDO=""
    [ "$(id -u)" -eq 0 ] || SUDO=sudo
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $missing >/dev/null
fi

generator="Unix Makefiles"
command -v ninja >/dev/null 2>&1 && generator=Ninja
cmake -S . -B "$build" -G "$generator" -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DBRENVALE_FUZZ=ON -DBRENVALE_TESTS=OFF -DBRENVALE_WERROR=ON >/dev/null
# shellcheck disable=SC2086 # the target list is meant to split
cmake --build "$build" -j "$(nproc)" --target $targets

# The longest input worth trying: the request head's limits need more than
# 64 KiB; a regex input is a 256-byte pattern, a NUL and a 1 KiB subject.
max_len() {
    case $1 in
    request_fuzz | connection_fuzz) echo 70000 ;;
    regex_fuzz) echo 1281 ;;
    range_fuzz) echo 256 ;;
    *) echo 4096 ;;
    esac
}

# Symbolised stacks in the reports, with whichever llvm-symbolizer is there.
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ]; then
    for s in llvm-symbolizer-19 llvm-symbolizer-14 llvm-symbolizer; do
        if command -v "$s" >/dev/null 2>&1; then
            ASAN_SYMBOLIZER_PATH=$(command -v "$s")
            export ASAN_SYMBOLIZER_PATH
            break
        fi
    done
fi
UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
export UBSAN_OPTIONS

# The regex matcher copies its state on its trials, with a heap allocation
# for patterns of more than four groups: millions of allocations a second,
# from ever-different recursive call stacks. AddressSanitizer's record of
# allocation stacks and its quarantine of freed memory would then take
# gigabytes within minutes; shorter records and a smaller quarantine keep the
# checks and bound the memory.
asan_options() {
    case $1 in
    regex_fuzz) echo "malloc_context_size=8:quarantine_size_mb=64" ;;
    *) echo "" ;;
    esac
}

# Runs one target; new inputs go to a scratch corpus so the committed seeds
# stay as they are.
run_one() {
    t=$1
    out="$build/fuzz-out/$t"
    rm -rf "$out"
    mkdir -p "$out/corpus"
    dict=""
    [ -f "fuzz/dict/$t.dict" ] && dict="-dict=fuzz/dict/$t.dict"
    # shellcheck disable=SC2086 # $dict is empty or one word
    ASAN_OPTIONS=${ASAN_OPTIONS:-$(asan_options "$t")} "$build/fuzz/$t" "$out/corpus" "fuzz/corpus/$t" $dict -max_total_time="$seconds" -timeout="$timeout" \
        -max_len="$(max_len "$t")" -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$out/" \
        >"$out/log" 2>&1
}

# Waits for the targets started in this batch and reports each.
failed=""
finish_batch() {
    for entry in $pids; do
        pid=${entry%%:*}
        t=${entry#*:}
        out="$build/fuzz-out/$t"
        status=0
        wait "$pid" || status=$?
        # A report the fuzzer survived still fails the run.
        if [ "$status" -ne 0 ] || grep -qE "ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:" "$out/log"; then
            failed="$failed $t"
            echo "FAIL $t (exit status $status), log: $out/log"
            grep -E "ERROR:|runtime error:|property does not hold|Test unit written" "$out/log" | head -n 5
        else
            echo "ok   $t: $(grep -E '^#[0-9]+[[:space:]]+DONE' "$out/log" | tail -n 1)"
        fi
    done
    pids=""
    running=0
}

# At most one target per core runs at a time: -timeout measures wall-clock
# time, which must not stretch because targets wait for a core.
pids=""
running=0
for t in $targets; do
    run_one "$t" &
    pids="$pids $!:$t"
    running=$((running + 1))
    if [ "$running" -ge "$parallel" ]; then
        finish_batch
    fi
done
finish_batch

if [ -n "$failed" ]; then
    echo "fuzzing failed:$failed"
    exit 1
fi

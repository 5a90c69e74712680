#!/usr/bin/env bash
# Where brenvale's time and system calls go, per request, under three of the
# scenarios of bench/peers.sh:
#
#   1  1 KiB file, 16 connections, keep-alive
#   2  1 KiB file, 16 connections, a new connection per request
#   4  index page of a 1,000-entry directory, 16 connections, keep-alive
#
# For each: system calls per request (strace -c -f), a CPU profile of the
# server's threads (perf record on the cpu-clock software event, which needs
# no hardware counters), and user-space instructions per request
# (valgrind --tool=callgrind, a short run on one connection).
#
#   bench/profile.sh [1|2|4 ...]   (default: all three)
#
# Needs wrk, strace, valgrind and perf (linux-perf); missing ones are
# installed from Debian's packages, and a tool that cannot be had is skipped.
# Output goes to standard output; nothing is written into the repository.
set -euo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
SCENARIOS=("$@")
((${#SCENARIOS[@]})) || SCENARIOS=(1 2 4)
SECONDS_PER_RUN=${PROFILE_SECONDS:-4}

WORK=$(mktemp -d "${TMPDIR:-/tmp}/brenvale-profile.XXXXXX")
FIXTURE="$WORK/root"
SERVER_PID=""

stop_server() {
    [[ -n $SERVER_PID ]] || return 0
    kill -TERM -- "-$SERVER_PID" 2>/dev/null || true
    for _ in $(seq 100); do
        kill -0 "$SERVER_PID" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL -- "-$SERVER_PID" 2>/dev/null || true
    wait "$SERVER_PID" 2>/dev/null || true
    SERVER_PID=""
}
cleanup() {
    stop_server
    rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

as_root() { if ((EUID == 0)); then "$@"; else sudo "$@"; fi; }
APT_UPDATED=0
apt_install() { # <package> <command>
    command -v "$2" >/dev/null 2>&1 && return 0
    if ((!APT_UPDATED)); then
        as_root apt-get update -qq >/dev/null 2>&1 || true
        APT_UPDATED=1
    fi
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$1" >/dev/null 2>&1 &&
        command -v "$2" >/dev/null 2>&1
}

apt_install wrk wrk || { echo "wrk is needed" >&2; exit 1; }
apt_install curl curl || { echo "curl is needed" >&2; exit 1; }
HAVE_STRACE=1 HAVE_PERF=1 HAVE_CALLGRIND=1
apt_install strace strace || HAVE_STRACE=0
apt_install linux-perf perf || HAVE_PERF=0
apt_install valgrind valgrind || HAVE_CALLGRIND=0
# perf may exist and still be unable to sample (a container without access).
((HAVE_PERF)) && ! perf record -q -e cpu-clock -o "$WORK/probe.data" true >/dev/null 2>&1 && HAVE_PERF=0

make -C "$REPO" >"$WORK/make.log" 2>&1 || { tail -20 "$WORK/make.log" >&2; exit 1; }

mkdir -p "$FIXTURE/dir1000"
head -c 1024 /dev/urandom | base64 -w 64 | head -c 1024 >"$FIXTURE/1k.txt"
(cd "$FIXTURE/dir1000" && for i in $(seq -w 1 1000); do : >"entry-$i.txt"; done)
echo '{}' >"$WORK/config.json"

free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# start <port> <stdout file> [wrapper...]: brenvale as peers.sh runs it; the
# request lines go to the file, so that its line count is the request count.
start() {
    local port=$1 log=$2
    shift 2
    setsid "$@" "$REPO/build/brenvale" --config-file "$WORK/config.json" -p "$port" -d "$FIXTURE" \
        -k 60 -r 65535 >"$log" 2>"$WORK/stderr.log" &
    SERVER_PID=$!
    for _ in $(seq 300); do
        [[ $(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/1k.txt" 2>/dev/null) == 200 ]] && return 0
        sleep 0.1
    done
    echo "brenvale did not start" >&2
    return 1
}

# The brenvale process itself, below its wrapper (strace, valgrind).
server_process() {
    local pid
    for pid in $(ps -e -o pid=,comm= | awk '$2 == "brenvale" { print $1 }'); do
        [[ $(ps -o sid= -p "$pid" | tr -d ' ') == "$SERVER_PID" ]] && echo "$pid" && return 0
    done
    return 1
}

describe() { # <id>
    case $1 in
    1) echo "GET /1k.txt, 16 connections, Connection: keep-alive" ;;
    2) echo "GET /1k.txt, 16 connections, Connection: close" ;;
    4) echo "GET /dir1000/, 16 connections, Connection: keep-alive" ;;
    esac
}

# load <port> <id> <seconds> [connections]: wrk against the running server
load() {
    local port=$1 id=$2 seconds=$3 conns=${4:-16} path=/1k.txt connection=keep-alive
    [[ $id == 2 ]] && connection=close
    [[ $id == 4 ]] && path=/dir1000/
    # wrk takes a header only in the form "Name: value", with the space.
    wrk -c "$conns" -t "$((conns < 4 ? conns : 4))" -H "Connection: $connection" -d "${seconds}s" \
        "http://127.0.0.1:$port$path" >"$WORK/wrk.txt" 2>&1 || true
    grep -E 'requests in|Requests/sec' "$WORK/wrk.txt" | sed 's/^ */    wrk: /' || true
}

lines() { wc -l <"$1"; }

for id in "${SCENARIOS[@]}"; do
    echo "=== scenario $id: $(describe "$id")"
    if ((HAVE_STRACE)); then
        port=$(free_port)
        start "$port" "$WORK/requests.log" strace -f -c -o "$WORK/strace.txt"
        before=$(lines "$WORK/requests.log") # the start-up line and the readiness probes
        load "$port" "$id" "$SECONDS_PER_RUN"
        n=$(($(lines "$WORK/requests.log") - before))
        stop_server
        echo "--- system calls per request (strace -c -f, $n requests; the accept loop included)"
        awk -v n="$n" '$1 ~ /^[0-9.]+$/ && NF >= 5 && $NF != "total" {
                calls = $4; name = $NF
                printf "    %-16s %8.2f\n", name, calls / n
                total += calls
            }
            END { printf "    %-16s %8.2f\n", "total", total / n }' "$WORK/strace.txt"
    fi
    if ((HAVE_PERF)); then
        port=$(free_port)
        start "$port" /dev/null
        load "$port" "$id" 1 >/dev/null # warm-up
        perf stat -x, -e task-clock,context-switches,cpu-migrations -p "$SERVER_PID" -o "$WORK/stat.txt" \
            -- sleep "$SECONDS_PER_RUN" >/dev/null 2>&1 &
        perf_pid=$!
        load "$port" "$id" "$SECONDS_PER_RUN" >"$WORK/load.txt"
        wait "$perf_pid" || true
        cat "$WORK/load.txt"
        n=$(awk '/requests in/ { print $2 }' "$WORK/load.txt")
        echo "--- per request, no tracer attached (perf stat; wrk's request count, $n)"
        awk -F, -v n="$n" '$3 == "task-clock" { printf "    CPU time of the server  %8.2f µs\n", $1 * 1000 / n }
            $3 == "context-switches" { printf "    context switches        %8.2f\n", $1 / n }
            $3 == "cpu-migrations" { printf "    CPU migrations          %8.2f\n", $1 / n }' "$WORK/stat.txt"
        perf record -q -g -e cpu-clock -F 2999 -p "$SERVER_PID" -o "$WORK/perf.data" -- sleep "$SECONDS_PER_RUN" \
            >/dev/null 2>"$WORK/perf-record.log" &
        perf_pid=$!
        load "$port" "$id" "$SECONDS_PER_RUN"
        wait "$perf_pid" || true
        stop_server
        echo "--- CPU samples of the server by function, kernel included (perf, cpu-clock)"
        sed 's/^/    perf: /' "$WORK/perf-record.log"
        perf report -i "$WORK/perf.data" --no-children --sort dso -g none --stdio 2>/dev/null |
            awk '/^ +[0-9]/ { printf "    %-8s %s\n", $1, $2 }' | head -8 || true
        echo "--- share of the server's CPU time inside each system call (kernel call chains, inclusive)"
        perf report -i "$WORK/perf.data" --children --sort sym -g none --stdio 2>/dev/null |
            awk '$3 == "[k]" && $4 ~ /^__(x64|do)_sys_/ && $1 + 0 >= 0.2 { printf "    %-8s %s\n", $1, $4 }' || true
        echo "--- functions by CPU samples (self)"
        perf report -i "$WORK/perf.data" --no-children --sort dso,symbol -g none --stdio 2>/dev/null |
            awk '/^ +[0-9]/ { sub(/ +- +- *$/, ""); $2 = sprintf("%-18s", $2); print "    " $0 }' | head -30 || true
    fi
    if ((HAVE_CALLGRIND)); then
        port=$(free_port)
        start "$port" "$WORK/requests.log" valgrind --tool=callgrind --instr-atstart=no \
            --callgrind-out-file="$WORK/callgrind.out"
        before=$(lines "$WORK/requests.log")
        # Counting starts once the server is up, so start-up is left out.
        callgrind_control -i on "$(server_process)" >/dev/null
        load "$port" "$id" "$SECONDS_PER_RUN" 1 >/dev/null
        n=$(($(lines "$WORK/requests.log") - before))
        stop_server
        total=$(awk '/^summary:/ { print $2 }' "$WORK"/callgrind.out*)
        echo "--- user-space instructions (callgrind, one connection, $n requests): $((total / (n > 0 ? n : 1))) per request"
        callgrind_annotate --inclusive=no "$WORK"/callgrind.out* 2>/dev/null |
            awk '/^-+$/ { seen++ } seen >= 4 && NF && !/^-+$/' | head -30 |
            sed -e 's/ \[[^]]*\]$//' -e 's/^/   /' || true
    fi
done

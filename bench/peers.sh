#!/usr/bin/env bash
# Benchmarks brenvale side by side with the static file servers its users
# would pick instead: nginx and h2o by default; lighttpd, busybox httpd,
# Python's http.server and npm's http-server with --all-peers. Every server
# serves the same fixture tree on a loopback port, one server at a time,
# pinned to its own cores, with the load generator pinned to other cores; the
# results are printed as Markdown tables and written to bench/RESULTS.md, with
# the chart bench/connections.svg beside them.
#
#   bench/peers.sh                  full run (5 s per scenario after a 1 s warm-up,
#                                   the servers of scenarios 1, 2, 3, 5, 6, 7,
#                                   12, 9 and 13 measured in five rounds,
#                                   about 55 minutes); keeps the section
#                                   "## Earlier runs" of RESULTS.md
#   bench/peers.sh --smoke          1 s per scenario, no warm-up, 1,000 idle
#                                   connections instead of 10,000; prints the
#                                   tables and leaves bench/RESULTS.md alone
#   bench/peers.sh --only LIST      only the scenarios in LIST (comma-separated:
#                                   1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16);
#                                   prints, writes nothing
#   bench/peers.sh --all-peers      also lighttpd, busybox, python, http-server
#   bench/peers.sh --baseline BIN   adds a row "brenvale-baseline" (the binary BIN,
#                                   another build of brenvale) to scenario 1, and
#                                   scenario 17: scenario 1's load on both binaries
#                                   in turns, three times each
#
# Scenarios: 1-5 wrk (1 KiB keep-alive, a connection per request, 256 MiB,
# index page, byte range); 6, 7 and 12 1 KiB keep-alive at 128, 1,000 and
# 4,000 connections through bench/conn_load.cpp, which counts the connections
# answered; 8 10,000 idle connections and a normal client beside them; 9 the
# server on 2 cores (scenarios 1, 2, 5, 6, 7 and 12); 10 uploads of 1 KiB and
# 64 MiB beside dd; 11 brenvale's pattern route; 13 brenvale's request log to
# /dev/null, to a pipe and to a file; 14 ab -k; 15 system calls per request;
# 16 requests per second against connections (1 to 4,000) on 4 and 2 cores,
# drawn as bench/connections.svg; 17 (with --baseline) two builds of brenvale
# in turns.
#
# Scenarios 1, 2, 3, 5, 6, 7, 12, 9 and 13 run their servers in rounds (five in a
# full run, BENCH_ROUNDS to change it, one with --smoke): each round runs
# every row once, in the same order, so that a change in the machine's other
# load falls on all servers alike, and each row reports its median round by
# requests per second (its latencies, CPU and context switches are that
# round's). Scenarios 1, 2, 5, 6, 7, 12 and 9 run every server twice: as shipped
# (brenvale's request log on standard output to /dev/null, the peers' access
# logs off) and doing equal work (rows "+log": brenvale also writing its log to
# a file with -l, nginx and h2o writing their access logs to files). Every run
# counts the server's CPU time (/proc/PID/stat, utime + stime of all its
# processes) and context switches (perf stat, else /proc/PID/task/*/status)
# per request.
#
# Environment: BENCH_SERVER_CPUS (default 0-3), BENCH_CLIENT_CPUS (default
# 4-7), BENCH_SERVER_CPUS_2 (default 0-1, the 2-core case) are taskset CPU
# lists; nginx's workers and h2o's threads match the number of server CPUs.
# BENCH_DURATION, BENCH_WARMUP (seconds), BENCH_PEERS (names), BENCH_IDLE
# (idle connections) and BENCH_ROUNDS override the defaults; such a run only
# prints its tables.
#
# Missing tools are installed from Debian's packages (and http-server from the
# npm registry with --all-peers). A peer that cannot be installed or started is
# skipped with a note.
set -euo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

SMOKE=0
ONLY=""
ALL_PEERS=0
BASELINE=""
while (($#)); do
    case $1 in
    --smoke) SMOKE=1 ;;
    --all-peers) ALL_PEERS=1 ;;
    --only)
        ONLY=",${2:?--only needs a list},"
        shift
        ;;
    --baseline)
        BASELINE=$(realpath "${2:?--baseline needs a brenvale binary}")
        [[ -x $BASELINE ]] || {
            echo "$2 is not an executable" >&2
            exit 2
        }
        shift
        ;;
    -h | --help)
        awk 'NR > 1 && !/^#/ { exit } NR > 1' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'
        exit 0
        ;;
    *)
        echo "usage: $0 [--smoke] [--all-peers] [--only 1,2,...] [--baseline BINARY]" >&2
        exit 2
        ;;
    esac
    shift
done

if ((SMOKE)); then
    DURATION=1 WARMUP=0 IDLE_CONNS=1000 IDLE_PROBES=200 IDLE_HOLD=1 SWEEP_DURATION=1 AB_REQUESTS=10000 ROUNDS=1
    RESULTS=""
else
    DURATION=5 WARMUP=1 IDLE_CONNS=10000 IDLE_PROBES=2000 IDLE_HOLD=5 SWEEP_DURATION=3 AB_REQUESTS=100000 ROUNDS=5
    RESULTS="$REPO/bench/RESULTS.md"
fi
PEERS=(nginx h2o)
# The slow peers take minutes of their own and are never the best peer.
((ALL_PEERS)) && PEERS+=(lighttpd busybox python http-server)
# For trying things out: BENCH_DURATION, BENCH_WARMUP (seconds), BENCH_PEERS
# (names), BENCH_IDLE and BENCH_ROUNDS override the above; such a run only
# prints its tables.
if [[ -n ${BENCH_DURATION:-}${BENCH_WARMUP:-}${BENCH_PEERS:-}${BENCH_IDLE:-}${BENCH_ROUNDS:-}$ONLY ]]; then
    ROUNDS=${BENCH_ROUNDS:-$ROUNDS}
    DURATION=${BENCH_DURATION:-$DURATION}
    SWEEP_DURATION=${BENCH_DURATION:-$SWEEP_DURATION}
    WARMUP=${BENCH_WARMUP:-$WARMUP}
    IDLE_CONNS=${BENCH_IDLE:-$IDLE_CONNS}
    read -r -a PEERS <<<"${BENCH_PEERS:-${PEERS[*]}}"
    RESULTS=""
fi
# The servers that can be the best peer in the many-connection cases: the
# idle-connection scenario and the 2-core case run these beside brenvale.
EVENT_PEERS=(nginx h2o lighttpd)

SERVER_CPUS=${BENCH_SERVER_CPUS:-0-3}
CLIENT_CPUS=${BENCH_CLIENT_CPUS:-4-7}
SERVER_CPUS_2=${BENCH_SERVER_CPUS_2:-0-1}
cpu_count() { taskset -c "$1" nproc 2>/dev/null; }
for set in "$SERVER_CPUS" "$CLIENT_CPUS" "$SERVER_CPUS_2"; do
    [[ -n $(cpu_count "$set") ]] || {
        echo "CPU list '$set' cannot be used on this machine ($(nproc) CPUs); set BENCH_SERVER_CPUS," \
            "BENCH_CLIENT_CPUS and BENCH_SERVER_CPUS_2" >&2
        exit 2
    }
done
CLIENT_THREADS=$(cpu_count "$CLIENT_CPUS")
# The CPU list and core count the next server starts with (the 2-core case
# changes them).
CPUS=$SERVER_CPUS
CORES=$(cpu_count "$CPUS")

# Ten thousand connections need as many descriptors in the client and in the
# server; the soft limit goes up to the hard one.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
NOFILE=$(ulimit -n)

WORK=$(mktemp -d "${TMPDIR:-/tmp}/brenvale-bench.XXXXXX")
FIXTURE="$WORK/root"
OUT="$WORK/results.md"
SERVER_PID=""
SERVER_DIR=""
READER_PID="" # the reader of brenvale's standard output when it is a pipe
SAMPLER_PID=""

note() { printf '%s\n' "$*" >&2; }
wanted() { [[ -z $ONLY || $ONLY == *",$1,"* ]]; }

stop_sampler() {
    if [[ -n $SAMPLER_PID ]]; then
        kill "$SAMPLER_PID" 2>/dev/null || true
        wait "$SAMPLER_PID" 2>/dev/null || true
        SAMPLER_PID=""
    fi
}

# Every server runs in its own session (setsid), so its process group holds
# the master, its workers and any forked children.
stop_server() {
    [[ -n $SERVER_PID ]] || return 0
    kill -TERM -- "-$SERVER_PID" 2>/dev/null || true
    for _ in $(seq 50); do
        kill -0 "$SERVER_PID" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL -- "-$SERVER_PID" 2>/dev/null || true
    wait "$SERVER_PID" 2>/dev/null || true
    SERVER_PID=""
    # The pipe's reader ends at the end of its input, once the server is gone.
    if [[ -n $READER_PID ]]; then
        kill -TERM "$READER_PID" 2>/dev/null || true
        wait "$READER_PID" 2>/dev/null || true
        READER_PID=""
    fi
    # The logs of a run can be large; none is read after it.
    [[ -z $SERVER_DIR ]] || rm -f "$SERVER_DIR/access.log" "$SERVER_DIR/requests.log" "$SERVER_DIR/stdout.log" \
        "$SERVER_DIR/stdout.fifo"
}

cleanup() {
    stop_sampler
    stop_server
    rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

as_root() {
    if ((EUID == 0)); then "$@"; else sudo "$@"; fi
}

# ---------------------------------------------------------------- installing

APT_UPDATED=0
# apt_install <package> <command or absolute path>: installs the package
# unless the command (or the file) exists.
have() { if [[ $1 == /* ]]; then [[ -e $1 ]]; else command -v "$1" >/dev/null 2>&1; fi; }
apt_install() {
    have "$2" && return 0
    note "installing $1 ..."
    if ((!APT_UPDATED)); then
        as_root apt-get update -qq >/dev/null 2>&1 || note "apt-get update failed"
        APT_UPDATED=1
    fi
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$1" >"$WORK/apt-$1.log" 2>&1 &&
        have "$2"
}

declare -A SKIPPED=() # peer -> reason it was left out
HAVE_PERF=0
HAVE_SYSCALLS=0

install_tools() {
    apt_install wrk wrk || {
        note "wrk could not be installed; nothing to measure with"
        exit 1
    }
    apt_install curl curl || {
        note "curl could not be installed"
        exit 1
    }
    apt_install g++ g++ || {
        note "g++ could not be installed; bench/conn_load.cpp cannot be built"
        exit 1
    }
    # Context switches come from perf where it can count them, else from /proc;
    # system calls from perf's syscall tracepoints only.
    apt_install linux-perf perf || true
    perf stat -e context-switches -o /dev/null -- true >/dev/null 2>&1 && HAVE_PERF=1
    perf stat -e syscalls:sys_enter_read -o /dev/null -- true >/dev/null 2>&1 && HAVE_SYSCALLS=1
    apt_install apache2-utils ab || note "ab could not be installed; scenario 14 is left out"
    apt_install gnuplot-nox gnuplot || note "gnuplot could not be installed; no chart"
    apt_install strace strace || true
    # The handler benchmark needs Google Benchmark's headers and CMake files.
    apt_install libbenchmark-dev /usr/include/benchmark/benchmark.h || note "libbenchmark-dev could not be installed"
    local peer
    for peer in "${PEERS[@]}"; do
        case $peer in
        nginx) apt_install nginx-light nginx || SKIPPED[nginx]="could not install nginx-light" ;;
        h2o) apt_install h2o h2o || SKIPPED[h2o]="could not install h2o" ;;
        lighttpd) apt_install lighttpd lighttpd || SKIPPED[lighttpd]="could not install lighttpd" ;;
        busybox) apt_install busybox busybox || SKIPPED[busybox]="could not install busybox" ;;
        python) command -v python3 >/dev/null 2>&1 || SKIPPED[python]="python3 not found" ;;
        http-server)
            if ! command -v http-server >/dev/null 2>&1; then
                if ! command -v npm >/dev/null 2>&1; then
                    apt_install npm npm || true
                fi
                note "installing http-server from npm ..."
                as_root npm install -g --silent http-server >"$WORK/npm.log" 2>&1 || true
                command -v http-server >/dev/null 2>&1 || SKIPPED[http-server]="could not install the http-server npm package"
            fi
            ;;
        *) SKIPPED[$peer]="unknown peer" ;;
        esac
    done
}

CONN_LOAD="$WORK/conn_load"
build_conn_load() {
    g++ -std=c++20 -O2 -Wall -Wextra -pthread -o "$CONN_LOAD" "$REPO/bench/conn_load.cpp" 2>"$WORK/conn_load.log" || {
        cat "$WORK/conn_load.log" >&2
        exit 1
    }
}

# ------------------------------------------------------------------ fixtures

PHP_PATH="" # a 1 KiB request path that ends in ".php"
RANGE="bytes=16384-49151"

make_fixture() {
    mkdir -p "$FIXTURE/dir1000"
    head -c 1024 /dev/urandom | base64 -w 64 | head -c 1024 >"$FIXTURE/1k.txt"
    head -c 65536 /dev/urandom >"$FIXTURE/64k.bin"
    head -c $((256 << 20)) /dev/urandom >"$FIXTURE/256m.bin"
    head -c $((64 << 20)) /dev/urandom >"$WORK/post-64m.bin"
    (cd "$FIXTURE/dir1000" && for i in $(seq -w 1 1000); do : >"entry-$i.txt"; done)
    # Pull the files into the page cache before anything is measured.
    cat "$FIXTURE/256m.bin" "$FIXTURE/64k.bin" "$FIXTURE/1k.txt" "$WORK/post-64m.bin" >/dev/null
    # Components of 63 bytes, as a deep tree would have, ending in ".php".
    local segment
    segment=$(printf 'a%.0s' $(seq 63))
    PHP_PATH=""
    while ((${#PHP_PATH} + 64 <= 1024 - 8)); do PHP_PATH+="/$segment"; done
    PHP_PATH+=$(printf '/%*s' $((1024 - ${#PHP_PATH} - 5)) '' | tr ' ' b)".php"
}

# ------------------------------------------------------------------- servers

free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Writes the configuration of each peer into its own directory under $WORK.
nginx_conf() { # <port> <dir>
    local user_line="" ACCESS_LOG=off
    ((LOG_TO_FILE)) && ACCESS_LOG="$2/access.log"
    # The master starts as root only when the script runs as root; its workers
    # then run as the same user instead of nobody.
    ((EUID == 0)) && user_line="user $(id -un) $(id -gn);"
    cat <<EOF
$user_line
worker_processes $CORES;
worker_rlimit_nofile $NOFILE;
pid $2/nginx.pid;
error_log $2/error.log crit;
events {
    worker_connections $((NOFILE > 16484 ? 16384 : NOFILE - 100));
    multi_accept on;
}
http {
    types {
        text/plain txt;
        text/html html;
        application/octet-stream bin;
    }
    default_type application/octet-stream;
    access_log $ACCESS_LOG;
    sendfile on;
    tcp_nopush on;
    tcp_nodelay on;
    keepalive_timeout 60s;
    keepalive_requests 1000000;
    open_file_cache max=10000 inactive=60s;
    client_body_temp_path $2/client_body;
    proxy_temp_path $2/proxy;
    fastcgi_temp_path $2/fastcgi;
    uwsgi_temp_path $2/uwsgi;
    scgi_temp_path $2/scgi;
    server {
        listen 127.0.0.1:$1;
        root $FIXTURE;
        autoindex on;
    }
}
EOF
}

# h2o keeps HTTP/1.1 connections open by default; http1-request-timeout is
# its wait for a request, the first one or the next (10 s unless set).
h2o_conf() { # <port> <dir>
    ((EUID == 0)) && echo "user: $(id -un)"
    ((LOG_TO_FILE)) && echo "access-log: $2/access.log"
    cat <<EOF
pid-file: $2/h2o.pid
error-log: $2/error.log
num-threads: $CORES
max-connections: $((NOFILE > 16484 ? 16384 : NOFILE - 100))
http1-request-timeout: 60
listen:
  host: 127.0.0.1
  port: $1
hosts:
  default:
    paths:
      /:
        file.dir: $FIXTURE
        file.dirlisting: ON
EOF
}

lighttpd_conf() { # <port> <dir>
    # lighttpd allows at most half of max-fds as connections.
    cat <<EOF
server.document-root = "$FIXTURE"
server.bind = "127.0.0.1"
server.port = $1
server.pid-file = "$2/lighttpd.pid"
server.errorlog = "$2/error.log"
server.modules = ( "mod_dirlisting" )
dir-listing.activate = "enable"
server.event-handler = "linux-sysepoll"
server.network-backend = "sendfile"
server.max-fds = $NOFILE
server.max-connections = $((NOFILE / 2))
server.max-keep-alive-requests = 1000000
server.max-keep-alive-idle = 60
server.max-read-idle = 60
mimetype.assign = ( ".txt" => "text/plain", ".html" => "text/html", ".bin" => "application/octet-stream" )
EOF
}

BRENVALE_WORKERS=16
BRENVALE_BIN="$REPO/build/brenvale"
# What the next server started does with its log (set by prepare from the
# row's name): LOG_TO_FILE 1 is the equal-work case (brenvale -l FILE, the
# peers' access logs to files); BRENVALE_STDOUT is where brenvale's standard
# output goes: devnull, pipe (read by cat on the server's CPUs) or file.
LOG_TO_FILE=0
BRENVALE_STDOUT=devnull

# start_server <name> <port>: starts the server in the background on $CPUS;
# SERVER_PID is the leader of its process group.
start_server() {
    local name=$1 port=$2 dir="$WORK/$1"
    local pin=(taskset -c "$CPUS")
    mkdir -p "$dir"
    SERVER_DIR=$dir
    case $name in
    brenvale)
        echo '{}' >"$dir/config.json"
        local args=(--config-file "$dir/config.json" -p "$port" -d "$FIXTURE" -n "$BRENVALE_WORKERS" -k 60 -r 65535)
        ((LOG_TO_FILE)) && args+=(-l "$dir/requests.log")
        local out=/dev/null
        case $BRENVALE_STDOUT in
        file) out="$dir/stdout.log" ;;
        pipe)
            out="$dir/stdout.fifo"
            rm -f "$out"
            mkfifo "$out"
            setsid "${pin[@]}" sh -c 'exec cat > /dev/null' <"$out" &
            READER_PID=$!
            ;;
        esac
        # The request log on standard output goes where a user would send it.
        setsid "${pin[@]}" "$BRENVALE_BIN" "${args[@]}" >"$out" 2>"$dir/stderr.log" &
        ;;
    nginx)
        nginx_conf "$port" "$dir" >"$dir/nginx.conf"
        setsid "${pin[@]}" nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" -g 'daemon off;' \
            >"$dir/stdout.log" 2>&1 &
        ;;
    h2o)
        h2o_conf "$port" "$dir" >"$dir/h2o.conf"
        setsid "${pin[@]}" h2o -c "$dir/h2o.conf" >"$dir/stdout.log" 2>&1 &
        ;;
    lighttpd)
        lighttpd_conf "$port" "$dir" >"$dir/lighttpd.conf"
        setsid "${pin[@]}" lighttpd -D -f "$dir/lighttpd.conf" >"$dir/stdout.log" 2>&1 &
        ;;
    busybox)
        : >"$dir/httpd.conf"
        setsid "${pin[@]}" busybox httpd -f -c "$dir/httpd.conf" -p "127.0.0.1:$port" -h "$FIXTURE" \
            >"$dir/stdout.log" 2>&1 &
        ;;
    python)
        setsid "${pin[@]}" python3 -m http.server --bind 127.0.0.1 --directory "$FIXTURE" "$port" \
            >/dev/null 2>&1 &
        ;;
    http-server)
        setsid "${pin[@]}" http-server "$FIXTURE" -a 127.0.0.1 -p "$port" -c-1 -s >"$dir/stdout.log" 2>&1 &
        ;;
    esac
    SERVER_PID=$!
    local _
    for _ in $(seq 100); do
        kill -0 "$SERVER_PID" 2>/dev/null || return 1
        [[ $(status_of "http://127.0.0.1:$port/1k.txt") == 200 ]] && return 0
        sleep 0.1
    done
    return 1
}

# The server's processes (comma-separated): the session that SERVER_PID leads.
server_pids() {
    ps -e -o pid=,sid= | awk -v s="$SERVER_PID" '$2 == s { print $1 }' | paste -sd, -
}

version_of() {
    case $1 in
    brenvale)
        local changes=""
        if [[ -n $(git -C "$REPO" status --porcelain -- src 2>/dev/null) ]]; then
            changes=" with uncommitted changes under src/"
        elif git -C "$REPO" rev-parse -q --verify main >/dev/null 2>&1 && git -C "$REPO" diff --quiet main HEAD -- src 2>/dev/null; then
            changes="; src/ as on main $(git -C "$REPO" rev-parse --short main)"
        elif git -C "$REPO" merge-base --is-ancestor main HEAD 2>/dev/null; then
            changes="; contains main $(git -C "$REPO" rev-parse --short main)"
        fi
        echo "brenvale $(git -C "$REPO" rev-parse --short HEAD 2>/dev/null || echo '?') (Release build$changes)"
        ;;
    nginx) nginx -v 2>&1 | sed 's/^nginx version: //' ;;
    h2o) h2o --version 2>&1 | head -1 ;;
    lighttpd) lighttpd -v 2>&1 | head -1 | sed 's/ - .*//' ;;
    busybox) busybox 2>&1 | head -1 | sed 's/ multi-call binary.*//' ;;
    python) python3 --version 2>&1 ;;
    http-server) echo "http-server $(http-server --version 2>&1) (node $(node --version 2>&1))" ;;
    wrk) wrk -v 2>&1 | head -1 | sed 's/ \[.*//' ;;
    esac
}

# How each server is run, as written into the results (no local paths).
settings_of() {
    case $1 in
    brenvale) echo 'brenvale -p PORT -d ROOT -n 16 -k 60 -r 65535 > /dev/null; rows "+log" add -l FILE' ;;
    nginx) echo 'worker_processes N (N = server CPUs); sendfile, tcp_nopush, tcp_nodelay on; access_log off (rows "+log": access_log FILE, its default format); autoindex on; keepalive_requests 1000000; keepalive_timeout 60s; open_file_cache max=10000; multi_accept on' ;;
    h2o) echo 'num-threads N (N = server CPUs); file.dir ROOT, file.dirlisting ON; no access log (rows "+log": access-log FILE, its default format); http1-request-timeout 60; max-connections 16384' ;;
    lighttpd) echo 'one process (its default), linux-sysepoll, sendfile backend, dir-listing enabled, max-keep-alive-requests 1000000, max-keep-alive-idle 60, max-fds = the descriptor limit, max-connections half of it' ;;
    busybox) echo 'busybox httpd -f -p 127.0.0.1:PORT -h ROOT (empty config; one forked process per connection, no keep-alive, no directory listing)' ;;
    python) echo 'python3 -m http.server --bind 127.0.0.1 --directory ROOT PORT (HTTP/1.0, a thread per connection, no ranges)' ;;
    http-server) echo 'http-server ROOT -a 127.0.0.1 -p PORT -c-1 -s (caching off, silent)' ;;
    esac
}

# ----------------------------------------------------------------- measuring

status_of() { # <url> [curl options...]: the status code of one request
    local url=$1
    shift
    curl -s -o /dev/null -w '%{http_code}' --max-time 30 "$@" "$url" 2>/dev/null || true
}

# Sum of the resident set sizes (KiB) of a process and all its descendants.
tree_rss() {
    ps -e -o pid=,ppid=,rss= | awk -v root="$1" '
        { parent[$1] = $2; rss[$1] = $3 }
        END {
            for (p in parent) {
                q = p
                while (q != root && (q in parent) && q > 1) q = parent[q]
                if (q == root) sum += rss[p]
            }
            print sum + 0
        }'
}

start_sampler() { # <pid> <file>: records the peak of tree_rss in the file
    local pid=$1 file=$2
    echo 0 >"$file"
    (
        peak=0
        while kill -0 "$pid" 2>/dev/null; do
            now=$(tree_rss "$pid")
            if ((now > peak)); then
                peak=$now
                echo "$peak" >"$file"
            fi
            sleep 0.1
        done
    ) &
    SAMPLER_PID=$!
}

# Context switches and CPU time of the server's processes over the measured
# run. CPU time is utime + stime of /proc/PID/stat, which covers every thread
# of a process, those that ended during the run too, read just before and just
# after the load. Context switches come from perf stat where it can count them
# (started half a second before the load and ending half a second after it, on
# the client's CPUs), else from the counters in /proc (threads that exist when
# counting starts).
CTX_PERF_PID="" CTX_BEFORE="" CTX_PIDS=""
proc_cpu_us() { # <pids,>: utime + stime summed over the processes, in µs
    local pid tick
    tick=$(getconf CLK_TCK)
    for pid in ${1//,/ }; do
        awk '{ print $14 + $15 }' /proc/"$pid"/stat 2>/dev/null || true
    done | awk -v tick="$tick" '{ c += $1 } END { printf "%d\n", c * 1e6 / tick }'
}
proc_switches() { # <pids,>: voluntary + nonvoluntary context switches of their threads
    local pid
    for pid in ${1//,/ }; do
        cat /proc/"$pid"/task/*/status 2>/dev/null || true
    done | awk '/^(non)?voluntary_ctxt_switches/ { s += $2 } END { print s + 0 }'
}
ctx_begin() {
    CTX_PIDS=$(server_pids)
    if ((HAVE_PERF)); then
        taskset -c "$CLIENT_CPUS" perf stat -x, -e context-switches -p "$CTX_PIDS" -o "$WORK/perf-stat.txt" \
            -- sleep "$(awk -v d="$DURATION" 'BEGIN { print d + 1 }')" >/dev/null 2>&1 &
        CTX_PERF_PID=$!
        sleep 0.5
    else
        CTX_BEFORE=$(proc_switches "$CTX_PIDS")
    fi
    CPU_BEFORE=$(proc_cpu_us "$CTX_PIDS")
}
# ctx_end <key:row>: stores "context_switches cpu_us" in CS. Not called in a
# subshell, which could not wait for perf.
ctx_end() {
    local cpu switches
    cpu=$(($(proc_cpu_us "$CTX_PIDS") - CPU_BEFORE))
    if ((HAVE_PERF)); then
        wait "$CTX_PERF_PID" || true
        switches=$(awk -F, '$3 == "context-switches" { s = $1 } END { printf "%d\n", s }' "$WORK/perf-stat.txt")
    else
        switches=$(($(proc_switches "$CTX_PIDS") - CTX_BEFORE))
    fi
    CS[$1]="$switches $cpu"
}

# The Lua script prints one machine-readable line at the end.
write_lua() {
    cat >"$WORK/report.lua" <<'EOF'
done = function(summary, latency, requests)
    local e = summary.errors
    io.write(string.format("RESULT %d %d %d %d %d %d %d %d %.0f %.0f\n",
        summary.requests, summary.bytes, summary.duration,
        e.connect, e.read, e.write, e.status, e.timeout,
        latency:percentile(50), latency:percentile(99)))
end
EOF
}

# run_wrk <seconds> <connections> <timeout> <url> [wrk options...]; WRK_SCRIPT
# names another Lua script that prints the same line.
# Prints "requests bytes duration_us connect read write status timeout p50_us p99_us".
run_wrk() {
    local seconds=$1 conns=$2 timeout=$3 url=$4
    shift 4
    local threads=$((conns < CLIENT_THREADS ? conns : CLIENT_THREADS))
    taskset -c "$CLIENT_CPUS" wrk -t "$threads" -c "$conns" -d "${seconds}s" --timeout "${timeout}s" \
        -s "${WRK_SCRIPT:-$WORK/report.lua}" "$@" "$url" 2>&1 | awk '/^RESULT/ { $1 = ""; print substr($0, 2) }'
}

# run_conns <seconds> <connections> <port>
# Prints conn_load's RESULT fields (see bench/conn_load.cpp).
run_conns() {
    taskset -c "$CLIENT_CPUS" "$CONN_LOAD" keepalive 127.0.0.1 "$3" /1k.txt "$2" "$1" "$CLIENT_THREADS" 2>&1 |
        awk '/^RESULT/ { $1 = ""; print substr($0, 2) }'
}

declare -A R=()    # "<key>:<row>" -> wrk: "requests bytes duration_us connect read write status timeout p50 p99 rss_kib"
declare -A C=()    # "<key>:<row>" -> conn_load: "requests duration_us connect read write non2xx timeouts answered never p50 p99 min median max rss_kib"
declare -A I=()    # "<key>:<row>" -> idle: "idle connected failed answered probes timeouts p50 p99 rss_kib open peak_rss_kib"
declare -A CS=()   # "<key>:<row>" -> "context_switches cpu_us"
declare -A NOTE=() # "<key>:<row>" -> why the row has no figures
declare -A ROWS=() # key -> space-separated row names in order

add_row() { [[ " ${ROWS[$1]:-} " == *" $2 "* ]] || ROWS[$1]="${ROWS[$1]:-} $2"; }

declare -A ROUND=() # "<key>:<row>" -> one line per round: "<requests per second>|<R or C figures>|<CS figures>"
# keep_round <key:row> <figures> <requests> <duration_us>: notes a round's
# figures beside the ones R or C hold (the last round's until the median is
# taken).
keep_round() {
    local rate
    rate=$(awk -v r="$3" -v d="$4" 'BEGIN { printf "%.3f", (d > 0 ? r * 1e6 / d : 0) }')
    ROUND[$1]+="$rate|$2|${CS[$1]:-}"$'\n'
}
# take_medians <key> <R|C>: each row of the scenario keeps its median round by
# requests per second (the lower middle one for an even count).
take_medians() {
    local key=$1 table=$2 row line n
    for row in ${ROWS[$key]:-}; do
        [[ -n ${ROUND["$key:$row"]:-} ]] || continue
        n=$(printf '%s' "${ROUND["$key:$row"]}" | grep -c .)
        line=$(printf '%s' "${ROUND["$key:$row"]}" | grep . | sort -t'|' -k1,1g | sed -n "$(((n + 1) / 2))p")
        IFS='|' read -r _ figures switches <<<"$line"
        if [[ $table == R ]]; then R["$key:$row"]=$figures; else C["$key:$row"]=$figures; fi
        CS["$key:$row"]=$switches
        unset 'NOTE[$key:$row]'
    done
}

# A row's name says how its server runs: "+log" is the equal-work case,
# "+pipe" and "+stdout-file" send brenvale's standard output to a pipe or a
# file, "-baseline" is the binary given with --baseline.
set_variant() { # <row>
    LOG_TO_FILE=0 BRENVALE_STDOUT=devnull BRENVALE_BIN="$REPO/build/brenvale"
    case $1 in
    *+log) LOG_TO_FILE=1 ;;
    *+pipe) BRENVALE_STDOUT=pipe ;;
    *+stdout-file) BRENVALE_STDOUT="file" ;;
    *-baseline) BRENVALE_BIN=$BASELINE ;;
    esac
}

PORT=""
# prepare <key> <row> <server> <path> <expected status> [curl options...]:
# starts the server and checks one answer; on failure notes why and returns 1.
prepare() {
    local key=$1 row=$2 server=$3 path=$4 expect=$5 got
    shift 5
    add_row "$key" "$row"
    note "  $row"
    set_variant "$row"
    PORT=$(free_port)
    if ! start_server "$server" "$PORT"; then
        NOTE["$key:$row"]="did not start"
        stop_server
        return 1
    fi
    got=$(status_of "http://127.0.0.1:$PORT$path" "$@")
    if [[ $got != "$expect" ]]; then
        NOTE["$key:$row"]="answers $got where $expect is expected; not measured"
        stop_server
        return 1
    fi
}

# measure_wrk <key> <row> <server> <path> <conns> <connection> <status> <timeout>
measure_wrk() {
    local key=$1 row=$2 server=$3 path=$4 conns=$5 connection=$6 expect=$7 timeout=$8
    local url extra=() result rss
    [[ $path == /64k.bin ]] && extra=(-H "Range: $RANGE")
    prepare "$key" "$row" "$server" "$path" "$expect" -H "Connection: $connection" "${extra[@]}" || return 0
    url="http://127.0.0.1:$PORT$path"
    if ((WARMUP > 0)); then
        run_wrk "$WARMUP" "$conns" "$timeout" "$url" -H "Connection: $connection" "${extra[@]}" >/dev/null
    fi
    start_sampler "$SERVER_PID" "$WORK/rss"
    ctx_begin
    result=$(run_wrk "$DURATION" "$conns" "$timeout" "$url" -H "Connection: $connection" "${extra[@]}")
    ctx_end "$key:$row"
    stop_sampler
    rss=$(cat "$WORK/rss")
    stop_server
    if [[ -z $result ]]; then
        NOTE["$key:$row"]="wrk printed no result"
        return 0
    fi
    R["$key:$row"]="$result $rss"
    local fields
    read -r -a fields <<<"$result"
    keep_round "$key:$row" "$result $rss" "${fields[0]}" "${fields[2]}"
}

# measure_conns <key> <row> <server> <conns> [seconds [warm-up seconds]]
measure_conns() {
    local key=$1 row=$2 server=$3 conns=$4 result rss
    local seconds=${5:-$DURATION} warmup=${6:-$WARMUP}
    prepare "$key" "$row" "$server" /1k.txt 200 -H "Connection: keep-alive" || return 0
    if ((warmup > 0)); then
        run_conns "$warmup" "$conns" "$PORT" >/dev/null
    fi
    start_sampler "$SERVER_PID" "$WORK/rss"
    local DURATION=$seconds
    ctx_begin
    result=$(run_conns "$seconds" "$conns" "$PORT")
    ctx_end "$key:$row"
    stop_sampler
    rss=$(cat "$WORK/rss")
    stop_server
    if [[ -z $result ]]; then
        NOTE["$key:$row"]="conn_load printed no result"
        return 0
    fi
    C["$key:$row"]="$result $rss"
    local fields
    read -r -a fields <<<"$result"
    keep_round "$key:$row" "$result $rss" "${fields[0]}" "${fields[1]}"
}

# measure_idle <key> <row> <server> <mode: silent|request>
measure_idle() {
    local key=$1 row=$2 server=$3 mode=$4 result rss
    prepare "$key" "$row" "$server" /1k.txt 200 || return 0
    start_sampler "$SERVER_PID" "$WORK/rss"
    result=$(taskset -c "$CLIENT_CPUS" "$CONN_LOAD" idle 127.0.0.1 "$PORT" /1k.txt "$IDLE_CONNS" "$mode" \
        "$IDLE_PROBES" "$IDLE_HOLD" "$(server_pids)" 2>&1 | awk '/^RESULT/ { $1 = ""; print substr($0, 2) }')
    stop_sampler
    rss=$(cat "$WORK/rss")
    stop_server
    if [[ -z $result ]]; then
        NOTE["$key:$row"]="conn_load printed no result"
        return 0
    fi
    I["$key:$row"]="$result $rss"
}

declare -A AB=() # "<row>" -> ab: "requests_per_second keep_alive_requests complete failed"
# measure_ab <row> <server>: ab -k -c 16 -n AB_REQUESTS of the 1 KiB file.
measure_ab() {
    local row=$1 server=$2 out
    prepare 14 "$row" "$server" /1k.txt 200 || return 0
    out=$(taskset -c "$CLIENT_CPUS" ab -k -c 16 -n "$AB_REQUESTS" "http://127.0.0.1:$PORT/1k.txt" 2>&1 || true)
    stop_server
    AB[$row]=$(awk -F: '/^Requests per second/ { split($2, a, " "); rps = a[1] }
        /^Keep-Alive requests/ { ka = $2 + 0 } /^Complete requests/ { done = $2 + 0 }
        /^Failed requests/ { failed = $2 + 0 }
        END { if (rps != "") printf "%.0f %d %d %d\n", rps, ka, done, failed }' <<<"$out")
    [[ -n ${AB[$row]} ]] || NOTE["14:$row"]="ab printed no result"
}

# System calls per request: perf's syscall tracepoints, counted over every
# thread of the server while wrk runs scenario 1's load.
declare -A SC=() # "<row>:<call>" -> count; "<row>:" -> requests
measure_syscalls() { # <row> <server>
    local row=$1 server=$2 url result perf_pid
    prepare 15 "$row" "$server" /1k.txt 200 -H "Connection: keep-alive" || return 0
    url="http://127.0.0.1:$PORT/1k.txt"
    ((WARMUP > 0)) && run_wrk "$WARMUP" 16 2 "$url" -H "Connection: keep-alive" >/dev/null
    # Opening a counter for each call on each thread takes a moment: perf
    # starts a second before the load and ends a second after it.
    taskset -c "$CLIENT_CPUS" perf stat -x, -e 'syscalls:sys_enter_*' -p "$(server_pids)" -o "$WORK/perf-sys.txt" \
        -- sleep $((DURATION + 2)) >/dev/null 2>&1 &
    perf_pid=$!
    sleep 1
    result=$(run_wrk "$DURATION" 16 2 "$url" -H "Connection: keep-alive")
    wait "$perf_pid" || true
    stop_server
    if [[ -z $result ]]; then
        NOTE["15:$row"]="wrk printed no result"
        return 0
    fi
    set -- $result
    SC["$row:"]=$1
    local count call
    while IFS=, read -r count _ call _; do
        [[ $call == syscalls:sys_enter_* && $count =~ ^[0-9]+$ && $count -gt 0 ]] || continue
        SC["$row:${call#syscalls:sys_enter_}"]=$count
    done <"$WORK/perf-sys.txt"
}

# Facts about brenvale's answers that explain error counts in the tables,
# checked against the binary being measured.
brenvale_notes() {
    local port head
    port=$(free_port)
    start_server brenvale "$port" || return 0
    head=$(curl -s -o /dev/null -D - -H "Connection: close" "http://127.0.0.1:$port/1k.txt" | tr -d '\r')
    if ! grep -qi '^Connection: close' <<<"$head"; then
        echo "- brenvale closes the connection after answering \`Connection: close\` without sending"
        echo "  \`Connection: close\` itself; wrk, taking the connection as persistent, writes its next"
        echo "  request into it and counts a read error: in scenario 2 one per request (the requests"
        echo "  themselves are complete), in keep-alive scenarios one per connection closed after \`-r\`"
        echo "  requests."
    fi
    rm -f "$FIXTURE/note-probe.txt"
    stop_server
}

# --------------------------------------------------------- upload beside dd

UPLOAD_RUNS=5
((SMOKE)) && UPLOAD_RUNS=1
UPLOAD_MBS="" DD_MBS="" DDSYNC_MBS="" UPLOAD_NOTE="" UPLOAD_FSYNC="" UPLOAD_CLOSES=0
declare -A SMALL=() # brenvale-1, brenvale-16: "per_second uploads errors non2xx"; dd: "per_second files"
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)] }'; }

# wrk's script for 1 KiB POSTs, each to a new name under /up/ (thread and
# counter in the name), with the RESULT line of report.lua.
write_post_lua() {
    {
        cat <<'EOF'
local threads = {}
function setup(thread)
    table.insert(threads, thread)
    thread:set("tid", #threads)
end
local body = string.rep("u", 1024)
local counter = 0
request = function()
    counter = counter + 1
    return wrk.format("POST", "/up/w" .. tid .. "-" .. counter .. ".bin", { ["Connection"] = "keep-alive" }, body)
end
EOF
        cat "$WORK/report.lua"
    } >"$WORK/post.lua"
}

# The server may still be finishing uploads that the client gave up on when
# its run ended: removing their directory is tried again until it is gone.
remove_tree() {
    local _
    for _ in $(seq 100); do
        rm -rf "$1" 2>/dev/null && return 0
        sleep 0.1
    done
    rm -rf "$1"
}

seconds_since() { # <start in ns>: seconds to now
    awk -v a="$1" -v b="$(date +%s%N)" 'BEGIN { printf "%.6f", (b - a) / 1e9 }'
}

# Uploads beside dd into the same directory, in turns: 64 MiB POSTs (curl,
# from a file in the page cache) against dd with 1 MiB blocks, without and
# with conv=fsync; and 1 KiB POSTs, each to a new name, on 1 and on 16
# connections (wrk) against dd conv=fsync writing new 1 KiB files one after
# the other. dd runs on the server's CPUs, curl and wrk on the client's.
upload_vs_dd() {
    local bytes=$((64 << 20)) up=() dd=() ddsync=() i start out code secs
    add_row 10 brenvale
    note "  brenvale and dd"
    mkdir -p "$FIXTURE/up"
    PORT=$(free_port)
    set_variant brenvale
    if ! start_server brenvale "$PORT"; then
        UPLOAD_NOTE="brenvale did not start"
        stop_server
        return 0
    fi
    # Whether an upload is flushed before its answer: one upload under strace,
    # counting its fsync and fdatasync calls.
    if command -v strace >/dev/null 2>&1; then
        local p strace_args=() strace_pid
        for p in $(server_pids | tr , ' '); do strace_args+=(-p "$p"); done
        strace -f -c -e trace=fsync,fdatasync -o "$WORK/strace-up.txt" "${strace_args[@]}" 2>/dev/null &
        strace_pid=$!
        sleep 0.5
        curl -s -o /dev/null -D "$WORK/probe-head.txt" --data-binary "@$FIXTURE/1k.txt" -H 'Expect:' \
            "http://127.0.0.1:$PORT/up/probe.bin" || true
        tr -d '\r' <"$WORK/probe-head.txt" | grep -qi '^Connection: close' && UPLOAD_CLOSES=1
        sleep 0.2
        kill -INT "$strace_pid" 2>/dev/null || true
        wait "$strace_pid" 2>/dev/null || true
        UPLOAD_FSYNC=$(awk '$NF == "fsync" || $NF == "fdatasync" { n += $4 } END { print n + 0 }' "$WORK/strace-up.txt")
        rm -f "$FIXTURE/up/probe.bin"
    fi
    for i in $(seq "$UPLOAD_RUNS"); do
        rm -f "$FIXTURE/up/dd-64m.bin"
        start=$(date +%s%N)
        taskset -c "$CPUS" dd if="$WORK/post-64m.bin" of="$FIXTURE/up/dd-64m.bin" bs=1M 2>/dev/null
        dd+=("$(awk -v b="$bytes" -v s="$(seconds_since "$start")" 'BEGIN { printf "%.1f", b / s / 1e6 }')")
        rm -f "$FIXTURE/up/dd-64m.bin"
        start=$(date +%s%N)
        taskset -c "$CPUS" dd if="$WORK/post-64m.bin" of="$FIXTURE/up/dd-64m.bin" bs=1M conv=fsync 2>/dev/null
        ddsync+=("$(awk -v b="$bytes" -v s="$(seconds_since "$start")" 'BEGIN { printf "%.1f", b / s / 1e6 }')")
        rm -f "$FIXTURE/up/dd-64m.bin"
        # "Expect:" turns off curl's 100-continue wait: the body's path is measured.
        # Both write a name that does not exist yet, as dd above does: replacing
        # an existing file costs its own time on ext4 (the rename starts the new
        # file's write-out), which dd would not pay.
        rm -f "$FIXTURE/up/upload-64m.bin"
        out=$(taskset -c "$CLIENT_CPUS" curl -s -o /dev/null -w '%{http_code} %{time_total}' --max-time 60 \
            -H 'Expect:' --data-binary "@$WORK/post-64m.bin" "http://127.0.0.1:$PORT/up/upload-64m.bin" || true)
        read -r code secs <<<"$out"
        if [[ $code != 2* ]]; then
            UPLOAD_NOTE="the upload answered ${code:-nothing}"
            break
        fi
        up+=("$(awk -v b="$bytes" -v s="$secs" 'BEGIN { printf "%.1f", b / s / 1e6 }')")
    done
    rm -f "$FIXTURE/up/dd-64m.bin" "$FIXTURE/up/upload-64m.bin"
    UPLOAD_MBS=$(echo "${up[*]:-}" | median)
    DD_MBS=$(echo "${dd[*]}" | median)
    DDSYNC_MBS=$(echo "${ddsync[*]}" | median)
    UPLOAD_ALL="${up[*]:-}" DD_ALL="${dd[*]}" DDSYNC_ALL="${ddsync[*]}"

    # 1 KiB files: dd conv=fsync, one new file after the other for DURATION s.
    local n=0 deadline
    start=$(date +%s%N)
    deadline=$((start + DURATION * 1000000000))
    while (($(date +%s%N) < deadline)); do
        taskset -c "$CPUS" dd if="$FIXTURE/1k.txt" of="$FIXTURE/up/dd-$n.bin" bs=1k conv=fsync 2>/dev/null
        n=$((n + 1))
    done
    SMALL[dd]="$(awk -v n="$n" -v s="$(seconds_since "$start")" 'BEGIN { printf "%.0f", n / s }') $n"
    remove_tree "$FIXTURE/up"
    mkdir -p "$FIXTURE/up"
    local conns result
    for conns in 1 16; do
        result=$(WRK_SCRIPT="$WORK/post.lua" run_wrk "$DURATION" "$conns" 10 "http://127.0.0.1:$PORT/")
        if [[ -n $result ]]; then
            set -- $result
            SMALL[brenvale-$conns]="$(awk -v n="$1" -v d="$3" 'BEGIN { printf "%.0f", n / (d / 1e6) }') $1 $(($4 + $5 + $6 + $8)) $7"
        fi
        remove_tree "$FIXTURE/up"
        mkdir -p "$FIXTURE/up"
    done
    stop_server
    remove_tree "$FIXTURE/up"
}

# ------------------------------------------------------------------ reports

fmt_latency() { # microseconds -> text
    awk -v us="$1" 'BEGIN {
        if (us < 1000) printf "%d µs", us
        else if (us < 1000000) printf "%.2f ms", us / 1000
        else printf "%.2f s", us / 1e6 }'
}

fmt_mib() { awk -v k="$1" 'BEGIN { printf "%.1f MiB", k / 1024 }'; }

# rate <key> <row> <metric: reqs|mbs>: req/s or MB/s of a row, empty when unmeasured
rate() {
    local r=${R["$1:$2"]:-} c=${C["$1:$2"]:-}
    if [[ -n $r ]]; then
        set -- $r "$3"
        if [[ ${12} == mbs ]]; then
            awk -v b="$2" -v d="$3" 'BEGIN { printf "%.1f", b / (d / 1e6) / 1e6 }'
        else
            awk -v n="$1" -v d="$3" 'BEGIN { printf "%.0f", n / (d / 1e6) }'
        fi
    elif [[ -n $c ]]; then
        set -- $c
        awk -v n="$1" -v d="$2" 'BEGIN { printf "%.0f", n / (d / 1e6) }'
    fi
}

# requests_of <key> <row>: the requests the client completed in the run
requests_of() {
    local r=${R["$1:$2"]:-} c=${C["$1:$2"]:-}
    if [[ -n $r ]]; then
        set -- $r
        echo "$1"
    elif [[ -n $c ]]; then
        set -- $c
        echo "$1"
    fi
}

# p99 <key> <row>: the row's p99 latency in µs
p99_of() {
    local r=${R["$1:$2"]:-} c=${C["$1:$2"]:-}
    if [[ -n $r ]]; then
        set -- $r
        echo "${10}"
    elif [[ -n $c ]]; then
        set -- $c
        echo "${11}"
    fi
}

# per_request <key> <row>: "context switches per request|CPU µs per request", or "—|—"
per_request() {
    local cs=${CS["$1:$2"]:-} n
    n=$(requests_of "$1" "$2")
    if [[ -n $cs && -n $n ]] && ((n > 0)); then
        set -- $cs
        awk -v s="$1" -v c="$2" -v n="$n" 'BEGIN { printf "%.3f|%.1f µs", s / n, c / n }'
    else
        echo "—|—"
    fi
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2fx", a / b; else printf "n/a" }'; }

# The peers the targets are set against.
BEST_OF=(nginx h2o)
BEST_PEER=""
BEST_RATE=""
# best_peer <key> <metric> [suffix]: sets BEST_PEER and BEST_RATE among the
# rows of nginx and h2o with that suffix ("" as shipped, "+log" equal work)
best_peer() {
    local peer v
    BEST_PEER="" BEST_RATE=""
    for peer in "${BEST_OF[@]}"; do
        v=$(rate "$1" "$peer${3:-}" "$2")
        [[ -n $v ]] || continue
        if [[ -z $BEST_RATE ]] || awk -v a="$v" -v b="$BEST_RATE" 'BEGIN { exit !(a > b) }'; then
            BEST_PEER=$peer${3:-} BEST_RATE=$v
        fi
    done
}

# versus <key> <row> <metric>: brenvale's rate of the same variant ÷ the row's
versus() {
    local key=$1 row=$2 metric=$3 mine theirs
    [[ $row == brenvale ]] && { echo "—"; return; }
    if [[ $row == brenvale* ]]; then
        # brenvale's own variants against brenvale as shipped
        mine=$(rate "$key" brenvale "$metric")
        theirs=$(rate "$key" "$row" "$metric")
        [[ -n $mine && -n $theirs ]] && echo "$(ratio "$theirs" "$mine") (÷ brenvale)" || echo "—"
        return
    fi
    local suffix=""
    [[ $row == *+log ]] && suffix=+log
    mine=$(rate "$key" "brenvale$suffix" "$metric")
    theirs=$(rate "$key" "$row" "$metric")
    [[ -n $mine && -n $theirs ]] && ratio "$mine" "$theirs" || echo "—"
}

# ratio_lines <key> <metric>: the ratios to the best of nginx and h2o, as
# shipped and with equal work
ratio_lines() {
    local key=$1 metric=$2 unit=req/s mine
    [[ $metric == mbs ]] && unit=MB/s
    best_peer "$key" "$metric"
    mine=$(rate "$key" brenvale "$metric")
    if [[ -n $mine && -n $BEST_RATE ]]; then
        echo "As shipped, brenvale / best of nginx and h2o ($BEST_PEER), $unit: **$(ratio "$mine" "$BEST_RATE")**"
        echo
    fi
    best_peer "$key" "$metric" +log
    mine=$(rate "$key" brenvale+log "$metric")
    if [[ -n $mine && -n $BEST_RATE ]]; then
        echo "Equal work (every server writing its log to a file), brenvale+log / best of nginx+log and h2o+log ($BEST_PEER), $unit: **$(ratio "$mine" "$BEST_RATE")**"
        echo
    fi
}

SUMMARY=()
# summarize <key> <title> <metric> <errors of brenvale> <target>
summarize() {
    local brate peer prate bp99 pp99 lrate lpeer lprate lbp99 lpp99
    best_peer "$1" "$3"
    brate=$(rate "$1" brenvale "$3") peer=$BEST_PEER prate=$BEST_RATE
    bp99=$(p99_of "$1" brenvale) pp99=$(p99_of "$1" "$BEST_PEER")
    best_peer "$1" "$3" +log
    lrate=$(rate "$1" brenvale+log "$3") lpeer=$BEST_PEER lprate=$BEST_RATE
    lbp99=$(p99_of "$1" brenvale+log) lpp99=$(p99_of "$1" "$BEST_PEER")
    SUMMARY+=("$1|$2|$3|$brate|$peer|$prate|$4|$5|$bp99|$pp99|$lrate|$lpeer|$lprate|$lbp99|$lpp99")
}

# table <key> <title> <metric: reqs|mbs> <target>
table() {
    local key=$1 title=$2 metric=$3 target=$4 row r req mbs
    [[ -n ${ROWS[$key]:-} ]] || return 0
    echo "### $key. $title"
    echo
    echo "| server | req/s | MB/s | p50 | p99 | non-2xx | socket errors (c/r/w/t) | peak RSS | context switches / request | server CPU / request | brenvale ÷ server |"
    echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
    for row in ${ROWS[$key]}; do
        r=${R["$key:$row"]:-}
        if [[ -z $r ]]; then
            echo "| $row | — | — | — | — | — | — | — | — | — | ${NOTE["$key:$row"]:-not measured} |"
            continue
        fi
        set -- $r
        req=$(rate "$key" "$row" reqs)
        mbs=$(rate "$key" "$row" mbs)
        echo "| $row | $req | $mbs | $(fmt_latency "$9") | $(fmt_latency "${10}") | $7 | $4/$5/$6/$8 | $(fmt_mib "${11}") | $(per_request "$key" "$row" | sed 's/|/ | /') | $(versus "$key" "$row" "$metric") |"
    done
    echo
    ratio_lines "$key" "$metric"
    local errors="—"
    if [[ -n ${R["$key:brenvale"]:-} ]]; then
        set -- ${R["$key:brenvale"]}
        errors=$(($4 + $5 + $6 + $8))
    fi
    summarize "$key" "$title" "$metric" "$errors" "$target"
}

# conns_table <key> <title> <target>: a conn_load scenario
conns_table() {
    local key=$1 title=$2 target=$3 row c
    [[ -n ${ROWS[$key]:-} ]] || return 0
    echo "### $key. $title"
    echo
    echo "| server | req/s | p50 | p99 | answered connections | never answered | requests per connection (min/median/max) | non-2xx | socket errors (c/r/w) | timeouts | peak RSS | context switches / request | server CPU / request | brenvale ÷ server |"
    echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
    for row in ${ROWS[$key]}; do
        c=${C["$key:$row"]:-}
        if [[ -z $c ]]; then
            echo "| $row | — | — | — | — | — | — | — | — | — | — | — | — | ${NOTE["$key:$row"]:-not measured} |"
            continue
        fi
        set -- $c
        echo "| $row | $(rate "$key" "$row" reqs) | $(fmt_latency "${10}") | $(fmt_latency "${11}") | $8 of $(($8 + $9)) | $9 | ${12}/${13}/${14} | $6 | $3/$4/$5 | $7 | $(fmt_mib "${15}") | $(per_request "$key" "$row" | sed 's/|/ | /') | $(versus "$key" "$row" reqs) |"
    done
    echo
    ratio_lines "$key" reqs
    local errors="—"
    if [[ -n ${C["$key:brenvale"]:-} ]]; then
        set -- ${C["$key:brenvale"]}
        errors="$(($3 + $4 + $5)); $9 never answered"
    fi
    summarize "$key" "$title" reqs "$errors" "$target"
}

# idle_table <key> <title>
idle_table() {
    local key=$1 title=$2 row i
    [[ -n ${ROWS[$key]:-} ]] || return 0
    echo "### $key. $title"
    echo
    echo "| server | idle connections open | answered (of those asked) | probe requests answered | probe timeouts (1 s) | probe p50 | probe p99 | server RSS (VmRSS) | peak RSS | idle connections still open at the end |"
    echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
    for row in ${ROWS[$key]}; do
        i=${I["$key:$row"]:-}
        if [[ -z $i ]]; then
            echo "| $row | — | — | — | — | — | — | — | — | ${NOTE["$key:$row"]:-not measured} |"
            continue
        fi
        set -- $i
        local asked="—" p50="—" p99="—"
        [[ $key == 8b ]] && asked="$4 of $2"
        if (($5 > 0)); then p50=$(fmt_latency "$7") p99=$(fmt_latency "$8"); fi
        echo "| $row | $2 of $1 | $asked | $5 of $IDLE_PROBES | $6 | $p50 | $p99 | $(fmt_mib "$9") | $(fmt_mib "${11}") | ${10} of $2 |"
    done
    echo
    i=${I["$key:brenvale"]:-}
    if [[ -n $i ]]; then
        set -- $i
        local p99="—"
        (($5 > 0)) && p99=$(fmt_latency "$8")
        SUMMARY+=("RAW|| $key | probe p99 $p99, $5 of $IDLE_PROBES answered | | | | RSS $(fmt_mib "$9"), ${10} of $2 idle still open | | | p99 < 5 ms, RSS < 64 MiB, all open |")
    fi
}

# per_request_table <title> <key@connections>...: CPU and context switches
# per request of every server row, one column pair per scenario
per_request_table() {
    local title=$1 spec key conns row line any=0
    shift
    for spec in "$@"; do [[ -n ${ROWS[${spec%@*}]:-} ]] && any=1; done
    ((any)) || return 0
    echo "$title"
    echo
    line="| server"
    local sep="|---"
    for spec in "$@"; do
        line+=" | ${spec#*@} connections: CPU / request | context switches / request"
        sep+="|---:|---:"
    done
    echo "$line |"
    echo "$sep|"
    local rows=()
    for spec in "$@"; do rows+=(${ROWS[${spec%@*}]:-}); done
    for row in $(printf '%s\n' "${rows[@]}" | awk '!seen[$0]++'); do
        line="| $row"
        for spec in "$@"; do
            key=${spec%@*}
            IFS='|' read -r cs cpu <<<"$(per_request "$key" "$row")"
            line+=" | $cpu | $cs"
        done
        echo "$line |"
    done
    echo
}

# The chart: requests per second against connections, one panel per CPU set.
draw_chart() { # <svg>
    command -v gnuplot >/dev/null 2>&1 || return 1
    local set conns server file
    for set in 4 2; do
        file="$WORK/curve-$set.dat"
        : >"$file"
        for conns in "${CURVE_CONNS[@]}"; do
            line="$conns"
            for server in brenvale nginx h2o; do
                v=$(rate "16.$set.$conns" "$server" reqs)
                line+=" ${v:-NaN}"
            done
            echo "$line" >>"$file"
        done
    done
    gnuplot <<EOF
set terminal svg size 1100,440 dynamic noenhanced font "sans,12" background "white"
set output "$1"
set multiplot layout 1,2 title "1 KiB file, keep-alive (bench/conn_load.cpp), one run per point, brenvale $(git -C "$REPO" rev-parse --short HEAD 2>/dev/null)"
set logscale x 2
set xtics ("1" 1, "4" 4, "16" 16, "64" 64, "128" 128, "256" 256, "1k" 1000, "4k" 4000)
set xlabel "connections"
set ylabel "requests per second"
set format y "%.0s%c"
set yrange [0:*]
set grid
set key top left
set title "server on $(cpu_count "$SERVER_CPUS") CPUs"
plot "$WORK/curve-4.dat" using 1:2 with linespoints lw 2 pt 7 title "brenvale", \
     "" using 1:3 with linespoints lw 2 pt 5 title "nginx", \
     "" using 1:4 with linespoints lw 2 pt 9 title "h2o"
set title "server on $(cpu_count "$SERVER_CPUS_2") CPUs"
plot "$WORK/curve-2.dat" using 1:2 with linespoints lw 2 pt 7 title "brenvale", \
     "" using 1:3 with linespoints lw 2 pt 5 title "nginx", \
     "" using 1:4 with linespoints lw 2 pt 9 title "h2o"
unset multiplot
EOF
}

# ---------------------------------------------------------------------- main

LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
START_TIME=$(date -u '+%H:%M')
install_tools
note "building the Release binary ..."
{ make -C "$REPO" configure && cmake --build "$REPO/build" -j "$(nproc)" --target brenvale; } >"$WORK/make.log" 2>&1 || {
    tail -20 "$WORK/make.log" >&2
    exit 1
}
build_conn_load
make_fixture
write_lua
write_post_lua

# The handler benchmark (Google Benchmark, the build of make bench-libs).
HANDLER_BENCH=""
if wanted 6 || wanted 1; then
    note "building and running bench/handler ..."
    if { cmake -S "$REPO" -B "$REPO/build-bench" -DCMAKE_BUILD_TYPE=Release -DBRENVALE_BENCH=ON -DBRENVALE_TESTS=OFF &&
        cmake --build "$REPO/build-bench" -j "$(nproc)" --target handler_bench; } >"$WORK/bench-build.log" 2>&1; then
        reps=5
        ((SMOKE)) && reps=1
        HANDLER_BENCH=$(taskset -c "${SERVER_CPUS%%[-,]*}" "$REPO/build-bench/bench/handler_bench" \
            --benchmark_repetitions=$reps --benchmark_report_aggregates_only=true 2>&1 |
            grep -E '^(Benchmark|-|[a-z_]+_(median|mean|stddev|cv)|[a-z_]+ )' | grep -v '_cv ' || true)
    else
        HANDLER_BENCH="(the handler benchmark did not build: $(tail -1 "$WORK/bench-build.log"))"
    fi
fi

SERVERS=(brenvale)
for peer in "${PEERS[@]}"; do
    [[ -n ${SKIPPED[$peer]:-} ]] || SERVERS+=("$peer")
done
EVENT_SERVERS=(brenvale)
for peer in "${EVENT_PEERS[@]}"; do
    [[ " ${SERVERS[*]} " == *" $peer "* ]] && EVENT_SERVERS+=("$peer")
done
# The rows of the scenarios that compare the servers' own work: every server
# as shipped, then brenvale, nginx and h2o with their logs in files.
ENGINE_ROWS=("${SERVERS[@]}")
for server in brenvale nginx h2o; do
    [[ " ${SERVERS[*]} " == *" $server "* ]] && ENGINE_ROWS+=("$server+log")
done
EVENT_ROWS=("${EVENT_SERVERS[@]}")
for server in brenvale nginx h2o; do
    [[ " ${EVENT_SERVERS[*]} " == *" $server "* ]] && EVENT_ROWS+=("$server+log")
done

# id | path | connections | Connection header | expected status | wrk timeout (s) | rows
WRK_SCENARIOS=(
    "1|/1k.txt|16|keep-alive|200|2|engine"
    "2|/1k.txt|16|close|200|2|engine"
    "3|/256m.bin|4|keep-alive|200|30|rounds"
    "4|/dir1000/|16|keep-alive|200|2|plain"
    "5|/64k.bin|16|keep-alive|206|2|engine"
)

# Scenario by scenario, so that a change in the machine's other load falls on
# the servers of one scenario alike rather than on one server's whole run.
for s in "${WRK_SCENARIOS[@]}"; do
    IFS='|' read -r id path conns connection expect timeout kind <<<"$s"
    wanted "$id" || continue
    note "scenario $id: $path, $conns connections, Connection: $connection"
    rows=("${SERVERS[@]}")
    [[ $kind == engine ]] && rows=("${ENGINE_ROWS[@]}")
    [[ $id == 1 && -n $BASELINE ]] && rows+=(brenvale-baseline)
    rounds=1
    [[ $kind == engine || $kind == rounds ]] && rounds=$ROUNDS
    for ((round = 1; round <= rounds; round++)); do
        ((rounds > 1)) && note " round $round of $rounds"
        for row in "${rows[@]}"; do
            measure_wrk "$id" "$row" "${row%%[+-]*}" "$path" "$conns" "$connection" "$expect" "$timeout"
        done
    done
    take_medians "$id" R
done

# The many-connection cases.
for spec in "6 128" "7 1000" "12 4000"; do
    read -r id conns <<<"$spec"
    wanted "$id" || continue
    note "scenario $id: 1 KiB keep-alive, $conns connections"
    for ((round = 1; round <= ROUNDS; round++)); do
        ((ROUNDS > 1)) && note " round $round of $ROUNDS"
        for row in "${ENGINE_ROWS[@]}"; do
            measure_conns "$id" "$row" "${row%%+*}" "$conns"
        done
    done
    take_medians "$id" C
done

if wanted 8; then
    note "scenario 8: $IDLE_CONNS idle connections"
    for server in "${EVENT_SERVERS[@]}"; do
        measure_idle 8a "$server" "$server" silent
        measure_idle 8b "$server" "$server" request
    done
fi

if wanted 9; then
    CPUS=$SERVER_CPUS_2
    CORES=$(cpu_count "$CPUS")
    note "scenario 9: the server on $CORES CPUs ($CPUS)"
    # Case by case, as above: a case's rounds run one after the other, and
    # each round runs every row of it once, so that a change in the
    # machine's other load falls on the servers of one case alike rather
    # than on all the cases of one server.
    # key | path (none: conn_load's 1 KiB keep-alive) | connections | Connection header | expected status
    for spec in "9.1|/1k.txt|16|keep-alive|200" "9.2|/1k.txt|16|close|200" "9.5|/64k.bin|16|keep-alive|206" \
        "9.6||128" "9.7||1000" "9.12||4000"; do
        IFS='|' read -r key path conns connection expect <<<"$spec"
        note " $key"
        for ((round = 1; round <= ROUNDS; round++)); do
            ((ROUNDS > 1)) && note " round $round of $ROUNDS"
            for row in "${EVENT_ROWS[@]}"; do
                server=${row%%+*}
                if [[ -n $path ]]; then
                    measure_wrk "$key" "$row" "$server" "$path" "$conns" "$connection" "$expect" 2
                else
                    measure_conns "$key" "$row" "$server" "$conns"
                fi
            done
        done
        if [[ -n $path ]]; then take_medians "$key" R; else take_medians "$key" C; fi
    done
    CPUS=$SERVER_CPUS
    CORES=$(cpu_count "$CPUS")
fi

if wanted 10; then
    note "scenario 10: uploads beside dd"
    upload_vs_dd
fi

if wanted 11; then
    note "scenario 11: brenvale only"
    measure_wrk 11 brenvale brenvale "$PHP_PATH" 16 keep-alive 500 2
fi

if wanted 13; then
    note "scenario 13: brenvale's request log to /dev/null, a pipe and a file"
    for ((round = 1; round <= ROUNDS; round++)); do
        ((ROUNDS > 1)) && note " round $round of $ROUNDS"
        for row in brenvale brenvale+pipe brenvale+stdout-file; do
            measure_wrk 13 "$row" brenvale /1k.txt 16 keep-alive 200 2
        done
    done
    take_medians 13 R
fi

if wanted 14 && command -v ab >/dev/null 2>&1; then
    note "scenario 14: ab -k"
    for server in brenvale nginx h2o; do
        [[ " ${SERVERS[*]} " == *" $server "* ]] && measure_ab "$server" "$server"
    done
fi

if wanted 15; then
    if ((HAVE_SYSCALLS)); then
        note "scenario 15: system calls per request"
        for server in brenvale nginx h2o; do
            [[ " ${SERVERS[*]} " == *" $server "* ]] && measure_syscalls "$server" "$server"
        done
    else
        note "scenario 15: perf's syscall tracepoints cannot be counted here; left out"
    fi
fi

# Requests per second against connections, 4 and 2 CPUs. The points that
# scenarios 6, 7, 12 and 9 measured with the same client are taken from them.
CURVE_CONNS=(1 4 16 64 128 256 1000 4000)
if wanted 16; then
    for set in 4 2; do
        CPUS=$SERVER_CPUS
        [[ $set == 2 ]] && CPUS=$SERVER_CPUS_2
        CORES=$(cpu_count "$CPUS")
        note "scenario 16: requests per second against connections, $CORES CPUs"
        for conns in "${CURVE_CONNS[@]}"; do
            from=""
            case $set:$conns in
            4:128) from=6 ;; 4:1000) from=7 ;; 4:4000) from=12 ;;
            2:128) from=9.6 ;; 2:1000) from=9.7 ;; 2:4000) from=9.12 ;;
            esac
            for server in brenvale nginx h2o; do
                [[ " ${SERVERS[*]} " == *" $server "* ]] || continue
                if [[ -n $from && -n ${C["$from:$server"]:-} ]]; then
                    add_row "16.$set.$conns" "$server"
                    C["16.$set.$conns:$server"]=${C["$from:$server"]}
                else
                    measure_conns "16.$set.$conns" "$server" "$server" "$conns" "$SWEEP_DURATION" 0
                fi
            done
        done
    done
    CPUS=$SERVER_CPUS
    CORES=$(cpu_count "$CPUS")
fi

# Two builds in turns, so that a change in the machine's load falls on both.
if [[ -n $BASELINE ]] && wanted 17; then
    note "scenario 17: this build and the baseline in turns"
    for i in 1 2 3; do
        measure_wrk "17.$i" brenvale brenvale /1k.txt 16 keep-alive 200 2
        measure_wrk "17.$i" brenvale-baseline brenvale /1k.txt 16 keep-alive 200 2
    done
fi

brenvale_notes >"$WORK/notes"
NOTES=$(cat "$WORK/notes")
LOAD_AFTER=$(cut -d' ' -f1-3 /proc/loadavg)
END_TIME=$(date -u '+%H:%M')

CHART=""
if [[ -n ${ROWS[16.4.1]:-} ]]; then
    CHART="$WORK/connections.svg"
    [[ -n $RESULTS ]] && CHART="$REPO/bench/connections.svg"
    draw_chart "$CHART" || CHART=""
fi

COMMAND="make bench (bench/peers.sh)"
((SMOKE)) && COMMAND="make bench-smoke (bench/peers.sh --smoke)"
if [[ -n $ONLY ]]; then
    COMMAND="bench/peers.sh$( ((SMOKE)) && echo ' --smoke' || true) --only ${ONLY:1:-1}"
fi
[[ -n $BASELINE ]] && COMMAND+=" with --baseline (another build of brenvale)"
((ALL_PEERS)) && COMMAND+=" with --all-peers"
{
    echo "# brenvale beside other static file servers"
    echo
    if ((SMOKE)); then
        echo "**Smoke run: ${DURATION} s per scenario, no warm-up; the figures prove the script, not the servers.**"
        echo
    fi
    echo "- brenvale: $(version_of brenvale)"
    echo "- date: $(date -u '+%Y-%m-%d'), $START_TIME-$END_TIME UTC"
    echo "- machine: $(nproc) CPUs ($(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)), $(awk '/^MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo) RAM, shared with other work"
    echo "- kernel: $(uname -sr); load average before the run: $LOAD_BEFORE, after: $LOAD_AFTER"
    echo "- pinning (taskset): servers on CPUs $SERVER_CPUS ($(cpu_count "$SERVER_CPUS") CPUs; $SERVER_CPUS_2 in scenario 9 and the 2-CPU curve), load generators on CPUs $CLIENT_CPUS"
    echo "- clients: $(version_of wrk) with $CLIENT_THREADS threads (scenarios 1-5, 9, 10, 11, 13, 15); bench/conn_load.cpp with $CLIENT_THREADS threads (6, 7, 8, 12, 16); ab $(ab -V 2>/dev/null | awk 'NR == 1 { print $5 }') (14); curl $(curl --version | awk 'NR == 1 { print $2 }') (10); all over loopback"
    echo "- descriptor limit (ulimit -n) of servers and clients: $NOFILE"
    echo "- command: \`$COMMAND\`; each scenario ${DURATION} s after a ${WARMUP} s warm-up (the curve's own points ${SWEEP_DURATION} s without), the server restarted for each"
    if ((ROUNDS > 1)); then
        echo "- rounds: scenarios 1, 2, 3, 5, 6, 7, 12, 9 and 13 ran every row in $ROUNDS rounds, the rows in the same order in each; every figure of a row is from its median round by requests per second"
    fi
    echo
    echo "| server | version | how it runs |"
    echo "|---|---|---|"
    for server in "${SERVERS[@]}"; do
        echo "| $server | $(version_of "$server") | $(settings_of "$server") |"
    done
    for peer in "${!SKIPPED[@]}"; do
        echo "| $peer | — | skipped: ${SKIPPED[$peer]} |"
    done
    echo
    echo "Rows without a suffix run as shipped: brenvale's request log on standard output to"
    echo "/dev/null, the peers' access logs off. Rows \"+log\" do equal work: brenvale also writes"
    echo "its request log to a file (\`-l FILE\`), nginx and h2o write their access logs to files."
    echo "The ratios are brenvale's against the best of nginx and h2o in the same variant."
    echo "Requests that keep the connection send \`Connection: keep-alive\` exactly (wrk adds no"
    echo "Connection header of its own); scenario 2 sends \`Connection: close\`. MB/s is wrk's"
    echo "received bytes (heads included) per second, 1 MB = 10^6 bytes. Latencies are the"
    echo "clients' percentiles. non-2xx counts responses with status 400 or above; before each"
    echo "run one request checks the status every server answers, and a server that answers"
    echo "something else (a 404 for a directory, a 200 for a range) is not measured. Socket errors"
    echo "are connect/read/write/timeout. Peak RSS is the sum over the server's processes (master"
    echo "and workers, or the one process), sampled every 0.1 s during the measured run. Server"
    echo "CPU / request is utime + stime of the server's processes (/proc/PID/stat) over the"
    echo "measured run divided by the requests completed in it; context switches / request are"
    if ((HAVE_PERF)); then
        echo "counted by \`perf stat -e context-switches -p PIDS\` over the run (all threads)."
    else
        echo "read from /proc/PID/task/*/status (voluntary + nonvoluntary) of the threads alive at the start."
    fi
    echo
    table 1 "1 KiB file, keep-alive, 16 connections" reqs "≥ 1.0x"
    table 2 "1 KiB file, a new connection per request (Connection: close), 16 connections" reqs "≥ 1.0x, no socket errors"
    table 3 "256 MiB file, 4 connections, keep-alive" mbs "≥ 0.95x"
    table 4 "index page of a 1,000-entry directory, keep-alive, 16 connections" reqs "≥ 1.0x nginx"
    if [[ -n ${ROWS[4]:-} && " ${SERVERS[*]} " == *" h2o "* ]]; then
        echo "h2o's listing shows the names only and does one stat per page, so it does not do the"
        echo "same work as brenvale's and nginx's (sizes and dates, a stat per entry); the target is"
        echo "against nginx."
        echo
    fi
    table 5 "64 KiB file, one byte range ($RANGE, 32 KiB), keep-alive, 16 connections" reqs "≥ 1.0x"
    if [[ -n ${ROWS[6]:-}${ROWS[7]:-}${ROWS[12]:-} ]]; then
        echo "Scenarios 6, 7 and 12 use bench/conn_load.cpp: each connection sends one request at a"
        echo "time (\`Connection: keep-alive\`) for the whole run; a connection the server closes is"
        echo "opened again and keeps counting for the same client. \"Answered connections\" are the"
        echo "clients that got at least one response; \"never answered\" waited the whole run. A"
        echo "timeout is a request that waited more than 2 s (it is still waited for)."
        echo
    fi
    conns_table 6 "1 KiB file, 128 connections, keep-alive" "≥ 1.0x, all answered, no errors, p99 ≤ best peer's"
    conns_table 7 "1 KiB file, 1,000 connections, keep-alive" "≥ 1.0x, all answered, no errors, p99 ≤ best peer's"
    conns_table 12 "1 KiB file, 4,000 connections, keep-alive" "≥ 1.0x, all answered, no errors, p99 ≤ best peer's"
    per_request_table "### CPU time and context switches per request, server on $(cpu_count "$SERVER_CPUS") CPUs (1 KiB file, keep-alive; from scenarios 1, 6, 7 and 12)" \
        1@16 6@128 7@1,000 12@4,000
    if [[ -n ${ROWS[8a]:-} ]]; then
        echo "Scenario 8 opens $IDLE_CONNS connections (at most 256 handshakes at a time) that then"
        echo "send nothing (8a) or one keep-alive request each, whose answer is read, and then nothing"
        echo "(8b); with them open, a normal client sends $IDLE_PROBES requests one after the other,"
        echo "each on a new connection (it gives up after 5 timeouts of 1 s). Server RSS is VmRSS"
        echo "summed over the server's processes right after the probe, with every idle connection"
        echo "still open; ${IDLE_HOLD} s later the client counts its idle connections the server has"
        echo "not closed. Every server waits 60 s or more for a request (brenvale -k 60), longer"
        echo "than the scenario. Run for brenvale and the event-driven peers only."
        if ((NOFILE < 2 * IDLE_CONNS + 100)) && [[ " ${EVENT_SERVERS[*]} " == *" lighttpd "* ]]; then
            echo "lighttpd takes at most half of its descriptor limit ($NOFILE here, which cannot be"
            echo "raised on this machine) as connections: $((NOFILE / 2)), so the probe finds it full."
        fi
        echo
    fi
    idle_table 8a "$IDLE_CONNS idle connections that send nothing, and a normal client"
    idle_table 8b "$IDLE_CONNS idle connections after one keep-alive request each, and a normal client"
    if [[ -n ${ROWS[9.1]:-} ]]; then
        echo "Scenario 9 repeats scenarios 1, 2, 5, 6, 7 and 12 with the server on 2 CPUs"
        echo "($SERVER_CPUS_2): nginx with 2 workers, h2o with 2 threads; brenvale keeps -n 16."
        echo
    fi
    table 9.1 "server on 2 CPUs: 1 KiB file, keep-alive, 16 connections" reqs "≥ 1.0x"
    table 9.2 "server on 2 CPUs: 1 KiB file, a new connection per request, 16 connections" reqs "≥ 1.0x"
    table 9.5 "server on 2 CPUs: 64 KiB file, one byte range, keep-alive, 16 connections" reqs "≥ 1.0x"
    conns_table 9.6 "server on 2 CPUs: 1 KiB file, 128 connections, keep-alive" "≥ 1.0x, all answered"
    conns_table 9.7 "server on 2 CPUs: 1 KiB file, 1,000 connections, keep-alive" "≥ 1.0x, all answered"
    conns_table 9.12 "server on 2 CPUs: 1 KiB file, 4,000 connections, keep-alive" "≥ 1.0x, all answered"
    per_request_table "### CPU time and context switches per request, server on $(cpu_count "$SERVER_CPUS_2") CPUs (from scenario 9)" \
        9.1@16 9.6@128 9.7@1,000 9.12@4,000
    if [[ -n ${ROWS[10]:-} ]]; then
        echo "### 10. Uploads beside dd"
        echo
        echo "64 MiB: \`curl --data-binary @FILE -H 'Expect:'\` POSTing a 64 MiB file (in the page"
        echo "cache) to brenvale, and \`dd if=FILE of=DIR/dd-64m.bin bs=1M\`, without and with"
        echo "\`conv=fsync\`, into the same directory, in turns, each writing a name removed before"
        echo "its run; $UPLOAD_RUNS times each; MB/s from curl's total time and dd's wall time,"
        echo "1 MB = 10^6 bytes. 1 KiB: wrk POSTing 1 KiB bodies, each to a new name, on 1 and on 16"
        echo "connections for ${DURATION} s, and dd conv=fsync writing new 1 KiB files one after the"
        echo "other for ${DURATION} s (a process per file)."
        if ((UPLOAD_CLOSES)); then
            echo "This binary answers an upload with \`Connection: close\`: each of wrk's uploads then"
            echo "goes on a new connection, and wrk counts the close as a read error (socket errors)."
        fi
        if [[ -n $UPLOAD_FSYNC ]]; then
            if ((UPLOAD_FSYNC > 0)); then
                echo "This binary flushes an upload before it answers ($UPLOAD_FSYNC fsync/fdatasync calls"
                echo "for one 1 KiB upload, strace -f -c): the fair comparison is dd conv=fsync."
            else
                echo "This binary calls neither fsync nor fdatasync for an upload (strace -f -c of one"
                echo "1 KiB upload): the fair comparison is dd without conv=fsync."
            fi
        fi
        echo
        if [[ -n $UPLOAD_NOTE ]]; then
            echo "64 MiB not measured: $UPLOAD_NOTE."
        else
            echo "| 64 MiB | median MB/s | every run |"
            echo "|---|---:|---|"
            echo "| brenvale upload | $UPLOAD_MBS | $UPLOAD_ALL |"
            echo "| dd bs=1M | $DD_MBS | $DD_ALL |"
            echo "| dd bs=1M conv=fsync | $DDSYNC_MBS | $DDSYNC_ALL |"
            echo
            echo "Upload / dd: **$(ratio "$UPLOAD_MBS" "$DD_MBS")**; upload / dd conv=fsync: **$(ratio "$UPLOAD_MBS" "$DDSYNC_MBS")**"
        fi
        echo
        echo "| 1 KiB | per second | done | socket errors | non-2xx |"
        echo "|---|---:|---:|---:|---:|"
        for k in brenvale-1 brenvale-16; do
            if [[ -n ${SMALL[$k]:-} ]]; then
                set -- ${SMALL[$k]}
                echo "| brenvale uploads, ${k#brenvale-} connection(s) | $1 | $2 | $3 | $4 |"
            else
                echo "| brenvale uploads, ${k#brenvale-} connection(s) | — | — | — | — |"
            fi
        done
        if [[ -n ${SMALL[dd]:-} ]]; then
            set -- ${SMALL[dd]}
            echo "| dd bs=1k conv=fsync, new files one after the other | $1 | $2 | | |"
        fi
        echo
    fi
    if [[ -n ${ROWS[11]:-} ]]; then
        echo "### 11. brenvale only"
        echo
        echo "| case | req/s | p50 | p99 | non-2xx | socket errors (c/r/w/t) | peak RSS |"
        echo "|---|---:|---:|---:|---:|---:|---:|"
        label="GET of a 1 KiB path ending in \".php\" (the pattern route's 500), 16 connections, keep-alive"
        r=${R["11:brenvale"]:-}
        if [[ -z $r ]]; then
            echo "| $label | — | — | — | — | — | ${NOTE["11:brenvale"]:-not measured} |"
        else
            set -- $r
            echo "| $label | $(rate 11 brenvale reqs) | $(fmt_latency "$9") | $(fmt_latency "${10}") | $7 | $4/$5/$6/$8 | $(fmt_mib "${11}") |"
        fi
        echo
    fi
    if [[ -n ${ROWS[13]:-} ]]; then
        echo "### 13. brenvale's request log: standard output to /dev/null, to a pipe, to a file"
        echo
        echo "Scenario 1's load (1 KiB file, keep-alive, 16 connections). \`brenvale+pipe\` writes"
        echo "its standard output into a pipe read by \`cat > /dev/null\` (on the server's CPUs), as a"
        echo "service manager, \`| tee\` or a container runtime would read it; \`brenvale+stdout-file\`"
        echo "into a file. The last column is the row's rate ÷ the /dev/null row's."
        echo
        echo "| server | req/s | p50 | p99 | socket errors (c/r/w/t) | context switches / request | server CPU / request | ÷ /dev/null |"
        echo "|---|---:|---:|---:|---:|---:|---:|---:|"
        for row in ${ROWS[13]}; do
            r=${R["13:$row"]:-}
            if [[ -z $r ]]; then
                echo "| $row | — | — | — | — | — | — | ${NOTE["13:$row"]:-not measured} |"
                continue
            fi
            set -- $r
            echo "| $row | $(rate 13 "$row" reqs) | $(fmt_latency "$9") | $(fmt_latency "${10}") | $4/$5/$6/$8 | $(per_request 13 "$row" | sed 's/|/ | /') | $(ratio "$(rate 13 "$row" reqs)" "$(rate 13 brenvale reqs)") |"
        done
        echo
    fi
    if [[ -n ${ROWS[14]:-} ]]; then
        echo "### 14. ab -k"
        echo
        echo "\`ab -k -c 16 -n $AB_REQUESTS\` of the 1 KiB file (ab sends \`Connection: Keep-Alive\`)."
        echo
        echo "| server | requests/s | Keep-Alive requests | complete | failed | brenvale ÷ server |"
        echo "|---|---:|---:|---:|---:|---:|"
        for row in ${ROWS[14]}; do
            if [[ -z ${AB[$row]:-} ]]; then
                echo "| $row | — | — | — | — | ${NOTE["14:$row"]:-not measured} |"
                continue
            fi
            set -- ${AB[$row]}
            vs="—"
            [[ $row != brenvale && -n ${AB[brenvale]:-} ]] && vs=$(ratio "${AB[brenvale]%% *}" "$1")
            echo "| $row | $1 | $2 | $3 | $4 | $vs |"
        done
        echo
    fi
    if [[ -n ${ROWS[15]:-} ]]; then
        echo "### 15. System calls per kept-alive 1 KiB request, 16 connections"
        echo
        echo "Scenario 1's load; every system call the server's threads entered while wrk ran"
        echo "(\`perf stat -e 'syscalls:sys_enter_*' -p PIDS\`, from a second before the load to a"
        echo "second after it), divided by the requests wrk completed. Calls under 0.005 per"
        echo "request on every server are summed in \"other\"."
        echo
        line="| call"
        sep="|---"
        for row in ${ROWS[15]}; do line+=" | $row"; sep+="|---:"; done
        echo "$line |"
        echo "$sep|"
        # Every call any server made, by the largest count per request.
        calls=$(for k in "${!SC[@]}"; do
            row=${k%%:*} call=${k#*:}
            [[ -n $call && -n ${SC["$row:"]:-} ]] || continue
            awk -v c="${SC[$k]}" -v n="${SC["$row:"]}" -v call="$call" 'BEGIN { if (n > 0) printf "%s %.6f\n", call, c / n }'
        done | sort -k2,2gr | awk '!seen[$1]++ && $2 >= 0.005 { print $1 }')
        for call in $calls; do
            line="| $call"
            for row in ${ROWS[15]}; do
                n=${SC["$row:"]:-0}
                c=${SC["$row:$call"]:-0}
                line+=" | $( ((n > 0)) && awk -v c="$c" -v n="$n" 'BEGIN { printf "%.2f", c / n }' || echo —)"
            done
            echo "$line |"
        done
        for what in other total; do
            line="| **$what**"
            for row in ${ROWS[15]}; do
                n=${SC["$row:"]:-0}
                sum=0
                for k in "${!SC[@]}"; do
                    [[ $k == "$row:"?* ]] || continue
                    if [[ $what == total ]] || ! grep -qx "${k#*:}" <<<"$calls"; then
                        sum=$((sum + SC[$k]))
                    fi
                done
                line+=" | $( ((n > 0)) && awk -v c="$sum" -v n="$n" 'BEGIN { printf "%.2f", c / n }' || echo —)"
            done
            echo "$line |"
        done
        echo
        line="Requests counted:"
        for row in ${ROWS[15]}; do line+=" $row ${SC["$row:"]:-—},"; done
        echo "${line%,}."
        echo
    fi
    if [[ -n ${ROWS[16.4.1]:-} ]]; then
        echo "### 16. Requests per second against connections"
        echo
        echo "1 KiB file, keep-alive, bench/conn_load.cpp, as shipped. The points at 128, 1,000 and"
        echo "4,000 connections are those of scenarios 6, 7 and 12 (4 CPUs) and 9.6, 9.7 and 9.12"
        echo "(2 CPUs); the others are runs of ${SWEEP_DURATION} s of their own without warm-up."
        [[ -n $CHART ]] && echo "Drawn in [connections.svg](connections.svg)."
        echo
        for set in 4 2; do
            [[ -n ${ROWS[16.$set.1]:-} ]] || continue
            cpus=$(cpu_count "$SERVER_CPUS")
            [[ $set == 2 ]] && cpus=$(cpu_count "$SERVER_CPUS_2")
            echo "| connections ($cpus CPUs) | brenvale | nginx | h2o | brenvale / best of nginx and h2o | brenvale p99 | best peer's p99 |"
            echo "|---:|---:|---:|---:|---:|---:|---:|"
            for conns in "${CURVE_CONNS[@]}"; do
                key=16.$set.$conns
                best_peer "$key" reqs
                b=$(rate "$key" brenvale reqs)
                echo "| $conns | ${b:-—} | $(rate "$key" nginx reqs) | $(rate "$key" h2o reqs) | $([[ -n $b && -n $BEST_RATE ]] && ratio "$b" "$BEST_RATE" || echo —) | $(p=$(p99_of "$key" brenvale); [[ -n $p ]] && fmt_latency "$p" || echo —) | $(p=$(p99_of "$key" "$BEST_PEER"); [[ -n $p ]] && fmt_latency "$p" || echo —) |"
            done
            echo
        done
    fi
    if [[ -n ${ROWS[17.1]:-} ]]; then
        echo "### 17. This build beside the baseline, in turns"
        echo
        echo "Scenario 1's load (1 KiB file, keep-alive, 16 connections, as shipped), the two builds"
        echo "one after the other, three times; \`brenvale-baseline\` is the binary given with"
        echo "\`--baseline\`."
        echo
        echo "| turn | brenvale req/s | brenvale-baseline req/s | brenvale / baseline | brenvale CPU / request | baseline CPU / request |"
        echo "|---:|---:|---:|---:|---:|---:|"
        ratios=()
        for i in 1 2 3; do
            a=$(rate "17.$i" brenvale reqs) b=$(rate "17.$i" brenvale-baseline reqs)
            r="—"
            if [[ -n $a && -n $b ]]; then
                r=$(ratio "$a" "$b")
                ratios+=("${r%x}")
            fi
            echo "| $i | ${a:-—} | ${b:-—} | $r | $(per_request "17.$i" brenvale | cut -d'|' -f2) | $(per_request "17.$i" brenvale-baseline | cut -d'|' -f2) |"
        done
        echo
        ((${#ratios[@]})) && echo "Median of the turns' ratios: **$(echo "${ratios[*]}" | median)x**" && echo
    fi
    if [[ -n $HANDLER_BENCH ]]; then
        echo "### The handlers alone: one 1 KiB file answer in memory"
        echo
        echo "\`bench/handler/handler_bench.cpp\` (Google Benchmark, \`make bench-libs\`): a GET of a"
        echo "1 KiB file parsed from memory and dispatched through the server's route table, its"
        echo "answer written into memory, on one of the server's CPUs with no server running. The rows"
        echo "differ only in the conditional header: none; an If-None-Match that matches nothing and"
        echo "an If-Modified-Since before the file's time (both the full 200 answer, the conditions"
        echo "evaluated); the file's own ETag (a 304 where the server sends validators). The label is"
        echo "the status line answered. The cost of the validators on a plain request is what the"
        echo "plain row of this commit adds to the plain row of a commit without them (earlier runs)."
        echo
        echo '```'
        echo "$HANDLER_BENCH"
        echo '```'
        echo
    fi
    if [[ -n $NOTES ]]; then
        echo "## Notes"
        echo
        echo "$NOTES"
        echo
    fi
    echo "## Against the targets"
    echo
    echo "Ratios to the best of nginx and h2o; \"as shipped\" against the peers' rows without their"
    echo "access logs, \"equal work\" brenvale+log against nginx+log and h2o+log."
    echo
    echo "| scenario | brenvale | best peer | as shipped | p99 brenvale / best peer | brenvale+log | best peer +log | equal work | p99 brenvale+log / best peer +log | brenvale errors | target |"
    echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|"
    for s in "${SUMMARY[@]}"; do
        if [[ $s == RAW\|* ]]; then
            echo "${s#RAW|}"
            continue
        fi
        IFS='|' read -r id title metric brate peer prate errors target bp99 pp99 lrate lpeer lprate lbp99 lpp99 <<<"$s"
        unit=req/s
        [[ $metric == mbs ]] && unit=MB/s
        if [[ $id == 4 ]]; then
            prate=$(rate 4 nginx reqs) peer=nginx pp99=$(p99_of 4 nginx)
        fi
        fmt_p99() { [[ -n $1 ]] && fmt_latency "$1" || echo —; }
        lcell="—" lpcell="—" lratio="—" lp99="—"
        if [[ -n $lrate ]]; then
            lcell="$lrate $unit" lpcell="${lprate:-—} ($lpeer)"
            [[ -n $lprate ]] && lratio=$(ratio "$lrate" "$lprate")
            lp99="$(fmt_p99 "$lbp99") / $(fmt_p99 "$lpp99")"
        fi
        echo "| $id | ${brate:-—} $unit | ${prate:-—} ($peer) | $([[ -n $brate && -n $prate ]] && ratio "$brate" "$prate" || echo —) | $(fmt_p99 "$bp99") / $(fmt_p99 "$pp99") | $lcell | $lpcell | $lratio | $lp99 | $errors | $target |"
    done
    if [[ -n $UPLOAD_MBS && -n $DDSYNC_MBS ]]; then
        if [[ ${UPLOAD_FSYNC:-0} -gt 0 ]]; then
            echo "| 10, 64 MiB upload | $UPLOAD_MBS MB/s | $DDSYNC_MBS (dd conv=fsync) | $(ratio "$UPLOAD_MBS" "$DDSYNC_MBS") | | | | | | | ≥ 0.8x |"
        else
            echo "| 10, 64 MiB upload | $UPLOAD_MBS MB/s | $DD_MBS (dd) | $(ratio "$UPLOAD_MBS" "$DD_MBS") | | | | | | | ≥ 0.8x |"
        fi
    fi
    if [[ -n ${R["13:brenvale+pipe"]:-} && -n ${R["13:brenvale"]:-} ]]; then
        echo "| 13, log to a pipe ÷ /dev/null | $(rate 13 brenvale+pipe reqs) req/s | $(rate 13 brenvale reqs) (/dev/null) | $(ratio "$(rate 13 brenvale+pipe reqs)" "$(rate 13 brenvale reqs)") | | | | | | | ≥ 0.9x |"
    fi
    if [[ -n ${R["1:brenvale"]:-} && -n ${R["1:nginx"]:-} ]]; then
        set -- ${R["1:brenvale"]}
        b=${11}
        set -- ${R["1:nginx"]}
        echo "| 1, peak RSS | $(fmt_mib "$b") | $(fmt_mib "${11}") (nginx) | $(ratio "$b" "${11}") | | | | | | | ≤ 1.0x |"
    fi
    echo
} >"$OUT"

# The section "## Earlier runs" of bench/RESULTS.md (figures kept for
# comparison) is carried over below the new tables.
if [[ -n $RESULTS && -f $RESULTS ]] && grep -q '^## Earlier runs' "$RESULTS"; then
    sed -n '/^## Earlier runs/,$p' "$RESULTS" >>"$OUT"
fi
cat "$OUT"
if [[ -n $RESULTS ]]; then
    cp "$OUT" "$RESULTS"
    note "written to bench/RESULTS.md${CHART:+ and bench/connections.svg}"
elif [[ -n $CHART ]]; then
    mkdir -p "$REPO/build"
    cp "$CHART" "$REPO/build/connections.svg"
    note "the chart is in build/connections.svg"
fi

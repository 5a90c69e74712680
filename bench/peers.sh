#!/usr/bin/env bash
# Benchmarks brenvale side by side with the static file servers its users
# would pick instead: nginx, h2o, lighttpd, busybox httpd, Python's
# http.server and npm's http-server. Every server serves the same fixture tree
# on a loopback port, one server at a time, pinned to its own cores, with the
# load generator pinned to other cores; the results are printed as Markdown
# tables and written to bench/RESULTS.md.
#
#   bench/peers.sh                  full run (10 s per scenario after a 2 s warm-up);
#                                   keeps the section "## Earlier runs" of RESULTS.md
#   bench/peers.sh --smoke          1 s per scenario, brenvale, nginx and h2o only,
#                                   1,000 idle connections instead of 10,000; prints
#                                   the tables and leaves bench/RESULTS.md alone
#   bench/peers.sh --only LIST      only the scenarios in LIST (comma-separated:
#                                   1 2 3 4 5 6 7 8 9 10 11); prints, writes nothing
#
# Scenarios: 1-5 wrk (1 KiB keep-alive, a connection per request, 256 MiB,
# index page, byte range); 6 and 7 1 KiB keep-alive at 128 and 1,000
# connections through bench/conn_load.cpp, which counts the connections
# answered; 8 10,000 idle connections and a normal client beside them; 9 the
# server on 2 cores (scenarios 1, 2 and 7); 10 a 64 MiB upload beside dd;
# 11 brenvale's pattern route. Context switches per request are counted
# (perf stat) in scenarios 1 and 7.
#
# Environment: BENCH_SERVER_CPUS (default 0-3), BENCH_CLIENT_CPUS (default
# 4-7), BENCH_SERVER_CPUS_2 (default 0-1, the 2-core case) are taskset CPU
# lists; nginx's workers and h2o's threads match the number of server CPUs.
# BENCH_DURATION, BENCH_WARMUP (seconds), BENCH_PEERS (names) and BENCH_IDLE
# (idle connections) override the defaults; such a run only prints its tables.
#
# Missing tools are installed from Debian's packages and the npm registry. A
# peer that cannot be installed or started is skipped with a note.
set -euo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

SMOKE=0
ONLY=""
while (($#)); do
    case $1 in
    --smoke) SMOKE=1 ;;
    --only)
        ONLY=",${2:?--only needs a list},"
        shift
        ;;
    -h | --help)
        awk 'NR > 1 && !/^#/ { exit } NR > 1' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'
        exit 0
        ;;
    *)
        echo "usage: $0 [--smoke] [--only 1,2,...]" >&2
        exit 2
        ;;
    esac
    shift
done

if ((SMOKE)); then
    DURATION=1 WARMUP=0 IDLE_CONNS=1000 IDLE_PROBES=200 IDLE_HOLD=1
    PEERS=(nginx h2o)
    RESULTS=""
else
    DURATION=10 WARMUP=2 IDLE_CONNS=10000 IDLE_PROBES=2000 IDLE_HOLD=5
    PEERS=(nginx h2o lighttpd busybox python http-server)
    RESULTS="$REPO/bench/RESULTS.md"
fi
# For trying things out: BENCH_DURATION, BENCH_WARMUP (seconds), BENCH_PEERS
# (names) and BENCH_IDLE override the above; such a run only prints its tables.
if [[ -n ${BENCH_DURATION:-}${BENCH_WARMUP:-}${BENCH_PEERS:-}${BENCH_IDLE:-}$ONLY ]]; then
    DURATION=${BENCH_DURATION:-$DURATION}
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
# apt_install <package> <command>: installs the package unless the command exists.
apt_install() {
    command -v "$2" >/dev/null 2>&1 && return 0
    note "installing $1 ..."
    if ((!APT_UPDATED)); then
        as_root apt-get update -qq >/dev/null 2>&1 || note "apt-get update failed"
        APT_UPDATED=1
    fi
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$1" >"$WORK/apt-$1.log" 2>&1 &&
        command -v "$2" >/dev/null 2>&1
}

declare -A SKIPPED=() # peer -> reason it was left out
HAVE_PERF=0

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
    # Context switches come from perf where it can count them, else from /proc.
    apt_install linux-perf perf || true
    perf stat -e context-switches -o /dev/null -- true >/dev/null 2>&1 && HAVE_PERF=1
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
    local user_line=""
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
    access_log off;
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

# start_server <name> <port>: starts the server in the background on $CPUS;
# SERVER_PID is the leader of its process group.
start_server() {
    local name=$1 port=$2 dir="$WORK/$1"
    local pin=(taskset -c "$CPUS")
    mkdir -p "$dir"
    case $name in
    brenvale)
        echo '{}' >"$dir/config.json"
        # The request log on standard output goes where a user would send it.
        setsid "${pin[@]}" "$REPO/build/brenvale" --config-file "$dir/config.json" -p "$port" -d "$FIXTURE" \
            -n "$BRENVALE_WORKERS" -k 60 -r 65535 >/dev/null 2>"$dir/stderr.log" &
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
        [[ -n $(git -C "$REPO" status --porcelain -- src 2>/dev/null) ]] && changes=" with uncommitted changes under src/"
        echo "brenvale $(git -C "$REPO" rev-parse --short HEAD 2>/dev/null || echo '?')$changes (Release build)"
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
    brenvale) echo 'brenvale -p PORT -d ROOT -n 16 -k 60 -r 65535 > /dev/null (the default -n 16 everywhere; -n 128 and -n 1000 as extra rows in scenarios 6 and 7)' ;;
    nginx) echo 'worker_processes N (N = server CPUs); sendfile, tcp_nopush, tcp_nodelay on; access_log off; autoindex on; keepalive_requests 1000000; keepalive_timeout 60s; open_file_cache max=10000; multi_accept on' ;;
    h2o) echo 'num-threads N (N = server CPUs); file.dir ROOT, file.dirlisting ON; no access log; http1-request-timeout 60; max-connections 16384' ;;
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
# run: perf stat where it can count, else the counters in /proc (threads that
# exist when counting starts).
CTX_PERF_PID="" CTX_BEFORE=""
proc_counters() { # <pids,>: "context_switches cpu_us" summed over their threads
    local pid tick
    tick=$(getconf CLK_TCK)
    for pid in ${1//,/ }; do
        cat /proc/"$pid"/task/*/status 2>/dev/null | awk '/^(non)?voluntary_ctxt_switches/ { s += $2 } END { print "cs", s + 0 }'
        awk '{ print "cpu", $14 + $15 }' /proc/"$pid"/stat 2>/dev/null
    done | awk -v tick="$tick" '$1 == "cs" { s += $2 } $1 == "cpu" { c += $2 } END { printf "%d %d\n", s, c * 1e6 / tick }'
}
ctx_begin() {
    local pids
    pids=$(server_pids)
    if ((HAVE_PERF)); then
        taskset -c "$CLIENT_CPUS" perf stat -x, -e context-switches,task-clock -p "$pids" -o "$WORK/perf-stat.txt" \
            -- sleep "$DURATION" >/dev/null 2>&1 &
        CTX_PERF_PID=$!
    else
        CTX_PIDS=$pids
        CTX_BEFORE=$(proc_counters "$pids")
    fi
}
# ctx_end <key:row>: stores "context_switches cpu_us" in CS. Not called in a
# subshell, which could not wait for perf.
ctx_end() {
    if ((HAVE_PERF)); then
        wait "$CTX_PERF_PID" || true
        CS[$1]=$(awk -F, '$3 == "context-switches" { s = $1 } $3 == "task-clock" { c = $1 * 1000 }
            END { printf "%d %d\n", s, c }' "$WORK/perf-stat.txt")
    else
        local after
        after=$(proc_counters "$CTX_PIDS")
        CS[$1]=$(awk -v a="$after" -v b="$CTX_BEFORE" 'BEGIN { split(a, x, " "); split(b, y, " "); printf "%d %d\n", x[1] - y[1], x[2] - y[2] }')
    fi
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

# run_wrk <seconds> <connections> <timeout> <url> [wrk options...]
# Prints "requests bytes duration_us connect read write status timeout p50_us p99_us".
run_wrk() {
    local seconds=$1 conns=$2 timeout=$3 url=$4
    shift 4
    local threads=$((conns < CLIENT_THREADS ? conns : CLIENT_THREADS))
    taskset -c "$CLIENT_CPUS" wrk -t "$threads" -c "$conns" -d "${seconds}s" --timeout "${timeout}s" \
        -s "$WORK/report.lua" "$@" "$url" 2>&1 | awk '/^RESULT/ { $1 = ""; print substr($0, 2) }'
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

add_row() { ROWS[$1]="${ROWS[$1]:-} $2"; }

PORT=""
# prepare <key> <row> <server> <path> <expected status> [curl options...]:
# starts the server and checks one answer; on failure notes why and returns 1.
prepare() {
    local key=$1 row=$2 server=$3 path=$4 expect=$5 got
    shift 5
    add_row "$key" "$row"
    note "  $row"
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

# measure_wrk <key> <row> <server> <path> <conns> <connection> <status> <timeout> <count ctx: 0|1>
measure_wrk() {
    local key=$1 row=$2 server=$3 path=$4 conns=$5 connection=$6 expect=$7 timeout=$8 ctx=$9
    local url extra=() result rss
    [[ $path == /64k.bin ]] && extra=(-H "Range: $RANGE")
    prepare "$key" "$row" "$server" "$path" "$expect" -H "Connection: $connection" "${extra[@]}" || return 0
    url="http://127.0.0.1:$PORT$path"
    if ((WARMUP > 0)); then
        run_wrk "$WARMUP" "$conns" "$timeout" "$url" -H "Connection: $connection" "${extra[@]}" >/dev/null
    fi
    start_sampler "$SERVER_PID" "$WORK/rss"
    ((ctx)) && ctx_begin
    result=$(run_wrk "$DURATION" "$conns" "$timeout" "$url" -H "Connection: $connection" "${extra[@]}")
    ((ctx)) && ctx_end "$key:$row"
    stop_sampler
    rss=$(cat "$WORK/rss")
    stop_server
    if [[ -z $result ]]; then
        NOTE["$key:$row"]="wrk printed no result"
        return 0
    fi
    R["$key:$row"]="$result $rss"
}

# measure_conns <key> <row> <server> <conns> <count ctx: 0|1>
measure_conns() {
    local key=$1 row=$2 server=$3 conns=$4 ctx=$5 result rss
    prepare "$key" "$row" "$server" /1k.txt 200 -H "Connection: keep-alive" || return 0
    if ((WARMUP > 0)); then
        run_conns "$WARMUP" "$conns" "$PORT" >/dev/null
    fi
    start_sampler "$SERVER_PID" "$WORK/rss"
    ((ctx)) && ctx_begin
    result=$(run_conns "$DURATION" "$conns" "$PORT")
    ((ctx)) && ctx_end "$key:$row"
    stop_sampler
    rss=$(cat "$WORK/rss")
    stop_server
    if [[ -z $result ]]; then
        NOTE["$key:$row"]="conn_load printed no result"
        return 0
    fi
    C["$key:$row"]="$result $rss"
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
UPLOAD_MBS="" DD_MBS="" UPLOAD_NOTE=""
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)] }'; }

# A 64 MiB POST to brenvale (curl, from a file in the page cache) and dd
# copying the same file into the same directory with 1 MiB blocks, in turns.
# Neither flushes: the upload calls no fsync, so dd runs without conv=fsync.
# dd runs on the server's CPUs, curl on the client's.
upload_vs_dd() {
    local bytes=$((64 << 20)) up=() dd=() i start end out code secs
    add_row 10 brenvale
    note "  brenvale and dd"
    PORT=$(free_port)
    if ! start_server brenvale "$PORT"; then
        UPLOAD_NOTE="brenvale did not start"
        stop_server
        return 0
    fi
    for i in $(seq "$UPLOAD_RUNS"); do
        rm -f "$FIXTURE/dd-64m.bin"
        start=$(date +%s%N)
        taskset -c "$CPUS" dd if="$WORK/post-64m.bin" of="$FIXTURE/dd-64m.bin" bs=1M 2>/dev/null
        end=$(date +%s%N)
        dd+=("$(awk -v b="$bytes" -v ns="$((end - start))" 'BEGIN { printf "%.1f", b / (ns / 1e9) / 1e6 }')")
        # "Expect:" turns off curl's 100-continue wait: the body's path is measured.
        # Both write a name that does not exist yet, as dd above does: replacing
        # an existing file costs its own time on ext4 (the rename starts the new
        # file's write-out), which dd would not pay.
        rm -f "$FIXTURE/upload-64m.bin"
        out=$(taskset -c "$CLIENT_CPUS" curl -s -o /dev/null -w '%{http_code} %{time_total}' --max-time 60 \
            -H 'Expect:' --data-binary "@$WORK/post-64m.bin" "http://127.0.0.1:$PORT/upload-64m.bin" || true)
        read -r code secs <<<"$out"
        if [[ $code != 2* ]]; then
            UPLOAD_NOTE="the upload answered ${code:-nothing}"
            break
        fi
        up+=("$(awk -v b="$bytes" -v s="$secs" 'BEGIN { printf "%.1f", b / s / 1e6 }')")
    done
    stop_server
    rm -f "$FIXTURE/dd-64m.bin" "$FIXTURE/upload-64m.bin"
    UPLOAD_MBS=$(echo "${up[*]:-}" | median)
    DD_MBS=$(echo "${dd[*]}" | median)
    UPLOAD_ALL="${up[*]:-}" DD_ALL="${dd[*]}"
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

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2fx", a / b; else printf "n/a" }'; }

BEST_PEER=""
BEST_RATE=""
# best_peer <key> <metric>: sets BEST_PEER and BEST_RATE among the peers' rows
best_peer() {
    local row v
    BEST_PEER="" BEST_RATE=""
    for row in ${ROWS[$1]:-}; do
        [[ $row == brenvale* ]] && continue
        v=$(rate "$1" "$row" "$2")
        [[ -n $v ]] || continue
        if [[ -z $BEST_RATE ]] || awk -v a="$v" -v b="$BEST_RATE" 'BEGIN { exit !(a > b) }'; then
            BEST_PEER=$row BEST_RATE=$v
        fi
    done
}

SUMMARY=()
# summarize <key> <title> <metric> <errors of brenvale> <target>
summarize() {
    local brate
    best_peer "$1" "$3"
    brate=$(rate "$1" brenvale "$3")
    SUMMARY+=("$1|$2|$3|$brate|$BEST_PEER|$BEST_RATE|$4|$5|$(p99_of "$1" brenvale)|$(p99_of "$1" "$BEST_PEER")")
}

# table <key> <title> <metric: reqs|mbs> <target>
table() {
    local key=$1 title=$2 metric=$3 target=$4 row r req mbs brenvale_rate
    [[ -n ${ROWS[$key]:-} ]] || return 0
    best_peer "$key" "$metric"
    brenvale_rate=$(rate "$key" brenvale "$metric")
    echo "### $key. $title"
    echo
    echo "| server | req/s | MB/s | p50 | p99 | non-2xx | socket errors (c/r/w/t) | peak RSS | brenvale ÷ server |"
    echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|"
    for row in ${ROWS[$key]}; do
        r=${R["$key:$row"]:-}
        if [[ -z $r ]]; then
            echo "| $row | — | — | — | — | — | — | — | ${NOTE["$key:$row"]:-not measured} |"
            continue
        fi
        set -- $r
        req=$(rate "$key" "$row" reqs)
        mbs=$(rate "$key" "$row" mbs)
        local vs="—"
        if [[ $row != brenvale* && -n $brenvale_rate ]]; then
            vs=$(ratio "$brenvale_rate" "$(rate "$key" "$row" "$metric")")
        fi
        echo "| $row | $req | $mbs | $(fmt_latency "$9") | $(fmt_latency "${10}") | $7 | $4/$5/$6/$8 | $(fmt_mib "${11}") | $vs |"
    done
    echo
    local unit=req/s
    [[ $metric == mbs ]] && unit=MB/s
    if [[ -n $brenvale_rate && -n $BEST_RATE ]]; then
        echo "brenvale / best peer ($BEST_PEER), $unit: **$(ratio "$brenvale_rate" "$BEST_RATE")**"
        echo
    fi
    local errors="—"
    if [[ -n ${R["$key:brenvale"]:-} ]]; then
        set -- ${R["$key:brenvale"]}
        errors=$(($4 + $5 + $6 + $8))
    fi
    summarize "$key" "$title" "$metric" "$errors" "$target"
}

# conns_table <key> <title> <target>: a conn_load scenario
conns_table() {
    local key=$1 title=$2 target=$3 row c brenvale_rate vs
    [[ -n ${ROWS[$key]:-} ]] || return 0
    best_peer "$key" reqs
    brenvale_rate=$(rate "$key" brenvale reqs)
    echo "### $key. $title"
    echo
    echo "| server | req/s | p50 | p99 | answered connections | never answered | requests per connection (min/median/max) | non-2xx | socket errors (c/r/w) | timeouts | peak RSS | brenvale ÷ server |"
    echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
    for row in ${ROWS[$key]}; do
        c=${C["$key:$row"]:-}
        if [[ -z $c ]]; then
            echo "| $row | — | — | — | — | — | — | — | — | — | — | ${NOTE["$key:$row"]:-not measured} |"
            continue
        fi
        set -- $c
        vs="—"
        if [[ $row != brenvale* && -n $brenvale_rate ]]; then
            vs=$(ratio "$brenvale_rate" "$(rate "$key" "$row" reqs)")
        fi
        echo "| $row | $(rate "$key" "$row" reqs) | $(fmt_latency "${10}") | $(fmt_latency "${11}") | $8 of $(($8 + $9)) | $9 | ${12}/${13}/${14} | $6 | $3/$4/$5 | $7 | $(fmt_mib "${15}") | $vs |"
    done
    echo
    if [[ -n $brenvale_rate && -n $BEST_RATE ]]; then
        echo "brenvale / best peer ($BEST_PEER), req/s: **$(ratio "$brenvale_rate" "$BEST_RATE")**"
        echo
    fi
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
        SUMMARY+=("RAW|| $key | probe p99 $p99, $5 of $IDLE_PROBES answered | | | RSS $(fmt_mib "$9"), ${10} of $2 idle still open | | | p99 < 5 ms, RSS < 64 MiB, all open |")
    fi
}

# ---------------------------------------------------------------------- main

LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
install_tools
note "building the Release binary ..."
make -C "$REPO" >"$WORK/make.log" 2>&1 || {
    tail -20 "$WORK/make.log" >&2
    exit 1
}
build_conn_load
make_fixture
write_lua

SERVERS=(brenvale)
for peer in "${PEERS[@]}"; do
    [[ -n ${SKIPPED[$peer]:-} ]] || SERVERS+=("$peer")
done
EVENT_SERVERS=(brenvale)
for peer in "${EVENT_PEERS[@]}"; do
    [[ " ${SERVERS[*]} " == *" $peer "* ]] && EVENT_SERVERS+=("$peer")
done

# id | path | connections | Connection header | expected status | wrk timeout (s)
WRK_SCENARIOS=(
    "1|/1k.txt|16|keep-alive|200|2"
    "2|/1k.txt|16|close|200|2"
    "3|/256m.bin|4|keep-alive|200|30"
    "4|/dir1000/|16|keep-alive|200|2"
    "5|/64k.bin|16|keep-alive|206|2"
)

# Scenario by scenario, so that a change in the machine's other load falls on
# the servers of one scenario alike rather than on one server's whole run.
for s in "${WRK_SCENARIOS[@]}"; do
    IFS='|' read -r id path conns connection expect timeout <<<"$s"
    wanted "$id" || continue
    note "scenario $id: $path, $conns connections, Connection: $connection"
    for server in "${SERVERS[@]}"; do
        measure_wrk "$id" "$server" "$server" "$path" "$conns" "$connection" "$expect" "$timeout" $((id == 1))
    done
done

# The many-connection cases: brenvale at its default -n 16, and with one
# worker for each client as an extra row.
for spec in "6 128" "7 1000"; do
    read -r id conns <<<"$spec"
    wanted "$id" || continue
    note "scenario $id: 1 KiB keep-alive, $conns connections"
    for server in "${SERVERS[@]}"; do
        measure_conns "$id" "$server" "$server" "$conns" $((id == 7))
        if [[ $server == brenvale ]]; then
            BRENVALE_WORKERS=$conns
            measure_conns "$id" "brenvale-n$conns" brenvale "$conns" $((id == 7))
            BRENVALE_WORKERS=16
        fi
    done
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
    for server in "${EVENT_SERVERS[@]}"; do
        measure_wrk 9.1 "$server" "$server" /1k.txt 16 keep-alive 200 2 0
        measure_wrk 9.2 "$server" "$server" /1k.txt 16 close 200 2 0
        measure_conns 9.7 "$server" "$server" 1000 0
    done
    CPUS=$SERVER_CPUS
    CORES=$(cpu_count "$CPUS")
fi

if wanted 10; then
    note "scenario 10: a 64 MiB upload beside dd"
    upload_vs_dd
fi

if wanted 11; then
    note "scenario 11: brenvale only"
    measure_wrk 11 brenvale brenvale "$PHP_PATH" 16 keep-alive 500 2 0
fi
brenvale_notes >"$WORK/notes"
NOTES=$(cat "$WORK/notes")
LOAD_AFTER=$(cut -d' ' -f1-3 /proc/loadavg)

COMMAND="make bench (bench/peers.sh)"
((SMOKE)) && COMMAND="make bench-smoke (bench/peers.sh --smoke)"
if [[ -n $ONLY ]]; then
    COMMAND="bench/peers.sh$( ((SMOKE)) && echo ' --smoke' || true) --only ${ONLY:1:-1}"
fi
{
    echo "# brenvale beside other static file servers"
    echo
    if ((SMOKE)); then
        echo "**Smoke run: ${DURATION} s per scenario, no warm-up; the figures prove the script, not the servers.**"
        echo
    fi
    echo "- date: $(date -u '+%Y-%m-%d %H:%M UTC')"
    echo "- machine: $(nproc) CPUs ($(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)), $(awk '/^MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo) RAM, shared with other work"
    echo "- kernel: $(uname -sr); load average before the run: $LOAD_BEFORE, after: $LOAD_AFTER"
    echo "- pinning (taskset): servers on CPUs $SERVER_CPUS ($(cpu_count "$SERVER_CPUS") CPUs; $SERVER_CPUS_2 in scenario 9), load generators on CPUs $CLIENT_CPUS"
    echo "- clients: $(version_of wrk) with $CLIENT_THREADS threads (scenarios 1-5, 11); bench/conn_load.cpp with $CLIENT_THREADS threads (6, 7, 8); curl $(curl --version | awk 'NR == 1 { print $2 }') (10); all over loopback"
    echo "- descriptor limit (ulimit -n) of servers and clients: $NOFILE"
    echo "- command: \`$COMMAND\`; each scenario ${DURATION} s after a ${WARMUP} s warm-up, the server restarted for each"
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
    echo "Requests that keep the connection send \`Connection: keep-alive\` exactly (wrk adds no"
    echo "Connection header of its own); scenario 2 sends \`Connection: close\`. MB/s is wrk's"
    echo "received bytes (heads included) per second, 1 MB = 10^6 bytes. Latencies are the"
    echo "clients' percentiles. non-2xx counts responses with status 400 or above; before each"
    echo "run one request checks the status every server answers, and a server that answers"
    echo "something else (a 404 for a directory, a 200 for a range) is not measured. Socket errors"
    echo "are connect/read/write/timeout. Peak RSS is the sum over the server's processes (master"
    echo "and workers, or the one process), sampled every 0.1 s during the measured run."
    echo
    table 1 "1 KiB file, keep-alive, 16 connections" reqs "≥ 1.0x"
    table 2 "1 KiB file, a new connection per request (Connection: close), 16 connections" reqs "≥ 1.0x, no socket errors"
    if [[ -n ${ROWS[2]:-} ]]; then
        echo "Socket errors per server in scenario 2 (connect + read + write + timeout):"
        for row in ${ROWS[2]}; do
            r=${R["2:$row"]:-}
            if [[ -n $r ]]; then
                set -- $r
                printf '%s %d' "$row" $(($4 + $5 + $6 + $8))
            else
                printf '%s —' "$row"
            fi
            [[ $row == "${ROWS[2]##* }" ]] && echo "." || printf ', '
        done
        echo
    fi
    table 3 "256 MiB file, 4 connections, keep-alive" mbs "≥ 0.95x"
    table 4 "index page of a 1,000-entry directory, keep-alive, 16 connections" reqs "≥ 1.0x nginx"
    if [[ -n ${ROWS[4]:-} && " ${SERVERS[*]} " == *" h2o "* ]]; then
        echo "h2o's listing shows the names only and does one stat per page, so it does not do the"
        echo "same work as brenvale's and nginx's (sizes and dates, a stat per entry); the target is"
        echo "against nginx."
        echo
    fi
    table 5 "64 KiB file, one byte range ($RANGE, 32 KiB), keep-alive, 16 connections" reqs "≥ 1.0x"
    if [[ -n ${ROWS[6]:-}${ROWS[7]:-} ]]; then
        echo "Scenarios 6 and 7 use bench/conn_load.cpp: each connection sends one request at a time"
        echo "(\`Connection: keep-alive\`) for the whole run; a connection the server closes is opened"
        echo "again and keeps counting for the same client. \"Answered connections\" are the clients"
        echo "that got at least one response; \"never answered\" waited the whole run. A timeout is a"
        echo "request that waited more than 2 s (it is still waited for). \`brenvale\` is the default"
        echo "\`-n 16\`; \`brenvale-n128\` and \`brenvale-n1000\` give one worker to each client."
        echo
    fi
    conns_table 6 "1 KiB file, 128 connections, keep-alive" "≥ 1.0x, all answered, no errors, p99 ≤ best peer's"
    conns_table 7 "1 KiB file, 1,000 connections, keep-alive" "≥ 1.0x, all answered, no errors, p99 ≤ best peer's"
    if [[ -n ${CS[1:brenvale]:-}${CS[7:brenvale]:-} ]]; then
        ctx_tool="perf stat -e context-switches,task-clock -p PIDS"
        ((HAVE_PERF)) || ctx_tool="/proc/PID/task/*/status (voluntary + nonvoluntary) and /proc/PID/stat"
        echo "### Context switches and CPU time per request"
        echo
        echo "Counted on all of the server's processes over the measured run ($ctx_tool),"
        echo "divided by the requests the client completed in that run."
        echo
        echo "| server | scenario 1: context switches / request | scenario 1: server CPU / request | scenario 7: context switches / request | scenario 7: server CPU / request |"
        echo "|---|---:|---:|---:|---:|"
        for row in $(printf '%s\n' ${ROWS[1]:-} ${ROWS[7]:-} | awk '!seen[$0]++'); do
            line="| $row"
            for key in 1 7; do
                cs=${CS["$key:$row"]:-}
                n=""
                if [[ -n ${R["$key:$row"]:-} ]]; then
                    set -- ${R["$key:$row"]}
                    n=$1
                elif [[ -n ${C["$key:$row"]:-} ]]; then
                    set -- ${C["$key:$row"]}
                    n=$1
                fi
                if [[ -n $cs && -n $n && $n -gt 0 ]]; then
                    set -- $cs
                    line+=" | $(awk -v s="$1" -v n="$n" 'BEGIN { printf "%.3f", s / n }') | $(awk -v c="$2" -v n="$n" 'BEGIN { printf "%.1f µs", c / n }')"
                else
                    line+=" | — | —"
                fi
            done
            echo "$line |"
        done
        echo
    fi
    if [[ -n ${ROWS[8a]:-} ]]; then
        echo "Scenario 8 opens $IDLE_CONNS connections (at most 256 handshakes at a time) that then"
        echo "send nothing (8a) or one keep-alive request each, whose answer is read, and then nothing"
        echo "(8b); with them open, a normal client sends $IDLE_PROBES requests one after the other,"
        echo "each on a new connection (it gives up after 5 timeouts of 1 s). Server RSS is VmRSS"
        echo "summed over the server's processes right after the probe, with every idle connection"
        echo "still open; ${IDLE_HOLD} s later the client counts its idle connections the server has"
        echo "not closed. Every server waits 60 s or more for a request (brenvale -k 60), longer"
        echo "than the scenario. Run for brenvale and the"
        echo "event-driven peers only (busybox forks a process per connection, http.server starts a"
        echo "thread per connection)."
        if ((NOFILE < 2 * IDLE_CONNS + 100)) && [[ " ${EVENT_SERVERS[*]} " == *" lighttpd "* ]]; then
            echo "lighttpd takes at most half of its descriptor limit ($NOFILE here, which cannot be"
            echo "raised on this machine) as connections: $((NOFILE / 2)), so the probe finds it full."
        fi
        echo
    fi
    idle_table 8a "$IDLE_CONNS idle connections that send nothing, and a normal client"
    idle_table 8b "$IDLE_CONNS idle connections after one keep-alive request each, and a normal client"
    if [[ -n ${ROWS[9.1]:-} ]]; then
        echo "Scenario 9 repeats scenarios 1, 2 and 7 with the server on 2 CPUs ($SERVER_CPUS_2):"
        echo "nginx with 2 workers, h2o with 2 threads; brenvale keeps -n 16."
        echo
    fi
    table 9.1 "server on 2 CPUs: 1 KiB file, keep-alive, 16 connections" reqs "≥ 1.0x"
    table 9.2 "server on 2 CPUs: 1 KiB file, a new connection per request, 16 connections" reqs "≥ 1.0x"
    conns_table 9.7 "server on 2 CPUs: 1 KiB file, 1,000 connections, keep-alive" "≥ 1.0x, all answered"
    if [[ -n ${ROWS[10]:-} ]]; then
        echo "### 10. A 64 MiB upload beside dd"
        echo
        echo "\`curl --data-binary @FILE -H 'Expect:'\` POSTing a 64 MiB file (in the page cache) to"
        echo "brenvale, and \`dd if=FILE of=ROOT/dd-64m.bin bs=1M\` into the same directory, in turns,"
        echo "each writing a name removed before its run (replacing a file costs more on ext4);"
        echo "$UPLOAD_RUNS times each; MB/s from curl's total time and dd's wall time, 1 MB = 10^6 bytes."
        echo "Neither flushes: the upload calls no fsync, so dd runs without \`conv=fsync\`."
        echo
        if [[ -n $UPLOAD_NOTE ]]; then
            echo "Not measured: $UPLOAD_NOTE."
        else
            echo "| | median MB/s | every run |"
            echo "|---|---:|---|"
            echo "| brenvale upload | $UPLOAD_MBS | $UPLOAD_ALL |"
            echo "| dd bs=1M | $DD_MBS | $DD_ALL |"
            echo
            echo "Upload / dd: **$(ratio "$UPLOAD_MBS" "$DD_MBS")**"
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
    if [[ -n $NOTES ]]; then
        echo "## Notes"
        echo
        echo "$NOTES"
        echo
    fi
    echo "## Against the targets"
    echo
    echo "| scenario | brenvale | brenvale errors | brenvale p99 | best peer | best peer's p99 | ratio | target |"
    echo "|---|---:|---:|---:|---:|---:|---:|---|"
    for s in "${SUMMARY[@]}"; do
        if [[ $s == RAW\|* ]]; then
            echo "${s#RAW|}"
            continue
        fi
        IFS='|' read -r id title metric brate peer prate errors target bp99 pp99 <<<"$s"
        unit=req/s
        [[ $metric == mbs ]] && unit=MB/s
        [[ $id == 4 ]] && { prate=$(rate 4 nginx reqs); peer=nginx; pp99=$(p99_of 4 nginx); }
        echo "| $id | ${brate:-—} $unit | $errors | $([[ -n $bp99 ]] && fmt_latency "$bp99" || echo —) | ${prate:-—} ($peer) | $([[ -n $pp99 ]] && fmt_latency "$pp99" || echo —) | $([[ -n $brate && -n $prate ]] && ratio "$brate" "$prate" || echo —) | $target |"
    done
    if [[ -n $UPLOAD_MBS && -n $DD_MBS ]]; then
        echo "| 10 | $UPLOAD_MBS MB/s | | | $DD_MBS (dd) | | $(ratio "$UPLOAD_MBS" "$DD_MBS") | ≥ 0.8x |"
    fi
    if [[ -n ${R["1:brenvale"]:-} && -n ${R["1:nginx"]:-} ]]; then
        set -- ${R["1:brenvale"]}
        b=${11}
        set -- ${R["1:nginx"]}
        echo "| 1, peak RSS | $(fmt_mib "$b") | | | $(fmt_mib "${11}") (nginx) | | $(ratio "$b" "${11}") | ≤ 1.0x |"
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
    note "written to bench/RESULTS.md"
fi

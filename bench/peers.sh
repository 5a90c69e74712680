#!/usr/bin/env bash
# Benchmarks brenvale side by side with the static file servers its users
# would pick instead: nginx, lighttpd, busybox httpd, Python's http.server and
# npm's http-server. Every server serves the same fixture tree on a loopback
# port, one server at a time, through the same wrk scenarios; the results are
# printed as Markdown tables and written to bench/RESULTS.md.
#
#   bench/peers.sh           full run (10 s per scenario after a 2 s warm-up)
#   bench/peers.sh --smoke   1 s per scenario, brenvale and nginx only; prints
#                            the tables and leaves bench/RESULTS.md alone
#
# Missing tools are installed from Debian's packages and the npm registry. A
# peer that cannot be installed or started is skipped with a note.
set -euo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

SMOKE=0
case "${1:-}" in
'') ;;
--smoke) SMOKE=1 ;;
-h | --help)
    sed -n '2,13p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'
    exit 0
    ;;
*)
    echo "usage: $0 [--smoke]" >&2
    exit 2
    ;;
esac

if ((SMOKE)); then
    DURATION=1 WARMUP=0
    PEERS=(nginx)
    RESULTS=""
else
    DURATION=10 WARMUP=2
    PEERS=(nginx lighttpd busybox python http-server)
    RESULTS="$REPO/bench/RESULTS.md"
fi
# For trying things out: BENCH_DURATION, BENCH_WARMUP (seconds) and
# BENCH_PEERS (names) override the above; such a run only prints its tables.
if [[ -n ${BENCH_DURATION:-}${BENCH_WARMUP:-}${BENCH_PEERS:-} ]]; then
    DURATION=${BENCH_DURATION:-$DURATION}
    WARMUP=${BENCH_WARMUP:-$WARMUP}
    read -r -a PEERS <<<"${BENCH_PEERS:-${PEERS[*]}}"
    RESULTS=""
fi
# Client threads. More threads than this take cores from the servers on a
# machine that runs both, fewer leave the client the bottleneck.
WRK_MAX_THREADS=4

WORK=$(mktemp -d "${TMPDIR:-/tmp}/brenvale-bench.XXXXXX")
FIXTURE="$WORK/root"
OUT="$WORK/results.md"
SERVER_PID=""
SAMPLER_PID=""

note() { printf '%s\n' "$*" >&2; }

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

install_tools() {
    apt_install wrk wrk || {
        note "wrk could not be installed; nothing to measure with"
        exit 1
    }
    apt_install curl curl || {
        note "curl could not be installed"
        exit 1
    }
    local peer
    for peer in "${PEERS[@]}"; do
        case $peer in
        nginx) apt_install nginx-light nginx || SKIPPED[nginx]="could not install nginx-light" ;;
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
        esac
    done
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
    cat "$FIXTURE/256m.bin" "$FIXTURE/64k.bin" "$FIXTURE/1k.txt" >/dev/null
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
worker_processes auto;
pid $2/nginx.pid;
error_log $2/error.log crit;
events {
    worker_connections 4096;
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

lighttpd_conf() { # <port> <dir>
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
server.max-fds = 16384
server.max-connections = 8192
server.max-keep-alive-requests = 1000000
server.max-keep-alive-idle = 60
mimetype.assign = ( ".txt" => "text/plain", ".html" => "text/html", ".bin" => "application/octet-stream" )
EOF
}

BRENVALE_WORKERS=16

# start_server <name> <port>: starts the server in the background; SERVER_PID
# is the leader of its process group.
start_server() {
    local name=$1 port=$2 dir="$WORK/$1"
    mkdir -p "$dir"
    case $name in
    brenvale)
        echo '{}' >"$dir/config.json"
        # The request log on standard output goes where a user would send it.
        setsid "$REPO/build/brenvale" --config-file "$dir/config.json" -p "$port" -d "$FIXTURE" \
            -n "$BRENVALE_WORKERS" -k 60 -r 65535 >/dev/null 2>"$dir/stderr.log" &
        ;;
    nginx)
        nginx_conf "$port" "$dir" >"$dir/nginx.conf"
        setsid nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" -g 'daemon off;' \
            >"$dir/stdout.log" 2>&1 &
        ;;
    lighttpd)
        lighttpd_conf "$port" "$dir" >"$dir/lighttpd.conf"
        setsid lighttpd -D -f "$dir/lighttpd.conf" >"$dir/stdout.log" 2>&1 &
        ;;
    busybox)
        : >"$dir/httpd.conf"
        setsid busybox httpd -f -c "$dir/httpd.conf" -p "127.0.0.1:$port" -h "$FIXTURE" \
            >"$dir/stdout.log" 2>&1 &
        ;;
    python)
        setsid python3 -m http.server --bind 127.0.0.1 --directory "$FIXTURE" "$port" \
            >/dev/null 2>&1 &
        ;;
    http-server)
        setsid http-server "$FIXTURE" -a 127.0.0.1 -p "$port" -c-1 -s >"$dir/stdout.log" 2>&1 &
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

version_of() {
    case $1 in
    brenvale)
        local changes=""
        [[ -n $(git -C "$REPO" status --porcelain -- src 2>/dev/null) ]] && changes=" with uncommitted changes under src/"
        echo "brenvale $(git -C "$REPO" rev-parse --short HEAD 2>/dev/null || echo '?')$changes (Release build)"
        ;;
    nginx) nginx -v 2>&1 | sed 's/^nginx version: //' ;;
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
    brenvale) echo 'brenvale -p PORT -d ROOT -n 16 -k 60 -r 65535 > /dev/null (-n 128 in scenario 6)' ;;
    nginx) echo 'worker_processes auto; sendfile, tcp_nopush, tcp_nodelay on; access_log off; autoindex on; keepalive_requests 1000000; keepalive_timeout 60s; open_file_cache max=10000; multi_accept on' ;;
    lighttpd) echo 'one process (its default), linux-sysepoll, sendfile backend, dir-listing enabled, max-keep-alive-requests 1000000, max-keep-alive-idle 60' ;;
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

# The Lua scripts: report.lua prints one machine-readable line at the end;
# post.lua sends a 64 MiB body with each request.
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
    {
        echo 'wrk.method = "POST"'
        echo 'wrk.body = string.rep("x", 64 * 1024 * 1024)'
        cat "$WORK/report.lua"
    } >"$WORK/post.lua"
}

# run_wrk <seconds> <connections> <timeout> <lua> <url> [wrk options...]
# Prints "requests bytes duration_us connect read write status timeout p50_us p99_us".
run_wrk() {
    local seconds=$1 conns=$2 timeout=$3 lua=$4 url=$5
    shift 5
    local threads=$((conns < WRK_MAX_THREADS ? conns : WRK_MAX_THREADS))
    wrk -t "$threads" -c "$conns" -d "${seconds}s" --timeout "${timeout}s" -s "$lua" "$@" "$url" 2>&1 |
        awk '/^RESULT/ { $1 = ""; print substr($0, 2) }'
}

# ---------------------------------------------------------------- scenarios
#
# id | title | path | connections | Connection header | expected status | wrk timeout (s) | lua
SCENARIOS=(
    "1|1 KiB file, keep-alive|/1k.txt|16|keep-alive|200|2|report"
    "2|1 KiB file, a new connection per request|/1k.txt|16|close|200|2|report"
    "3|256 MiB file, 4 connections, keep-alive|/256m.bin|4|keep-alive|200|30|report"
    "4|index page of a 1,000-entry directory, keep-alive|/dir1000/|16|keep-alive|200|2|report"
    "5|64 KiB file, one byte range ($RANGE), keep-alive|/64k.bin|16|keep-alive|206|2|report"
    "6|1 KiB file, 128 connections, keep-alive|/1k.txt|128|keep-alive|200|2|report"
)

declare -A R=() # "<scenario>:<row>" -> "requests bytes duration_us connect read write status timeout p50 p99 rss_kib"
declare -A NOTE=() # "<scenario>:<row>" -> why the row has no figures
declare -A ROWS=() # scenario -> space-separated row names in order
declare -A WAITING=() # scenario 6 row -> connections waiting for the server halfway through

add_row() { ROWS[$1]="${ROWS[$1]:-} $2"; }

# measure <scenario-id> <row> <server> <path> <conns> <connection> <status> <timeout> <lua>
measure() {
    local id=$1 row=$2 server=$3 path=$4 conns=$5 connection=$6 expect=$7 timeout=$8 lua=$9
    local port url extra=() got result rss
    add_row "$id" "$row"
    port=$(free_port)
    url="http://127.0.0.1:$port$path"
    [[ $id == 5 ]] && extra=(-H "Range: $RANGE")
    note "  $row"
    if ! start_server "$server" "$port"; then
        NOTE["$id:$row"]="did not start"
        stop_server
        return
    fi
    if [[ $lua == post ]]; then
        got=$(status_of "$url" -H "Connection: $connection" -H 'Expect:' --data-binary "@$WORK/post-64m.bin")
    else
        got=$(status_of "$url" -H "Connection: $connection" "${extra[@]}")
    fi
    if [[ $got != "$expect" ]]; then
        NOTE["$id:$row"]="answers $got where $expect is expected; not measured"
        stop_server
        return
    fi
    if ((WARMUP > 0)); then
        run_wrk "$WARMUP" "$conns" "$timeout" "$WORK/$lua.lua" "$url" -H "Connection: $connection" "${extra[@]}" >/dev/null
    fi
    start_sampler "$SERVER_PID" "$WORK/rss"
    if [[ $id == 6 ]]; then
        # Halfway through: the server's connections that have not sent a
        # byte yet, i.e. clients still waiting for their first answer.
        (
            sleep "$(awk -v d="$DURATION" 'BEGIN { print d / 2 }')"
            ss -Htni state established "( sport = :$port )" | paste - - |
                awk '!/bytes_sent:[1-9]/ { n++ } END { print n + 0 }' >"$WORK/waiting"
        ) &
        local waiter=$!
    fi
    result=$(run_wrk "$DURATION" "$conns" "$timeout" "$WORK/$lua.lua" "$url" -H "Connection: $connection" "${extra[@]}")
    stop_sampler
    if [[ $id == 6 ]]; then
        wait "$waiter" || true
        WAITING[$row]=$(cat "$WORK/waiting")
    fi
    rss=$(cat "$WORK/rss")
    stop_server
    if [[ -z $result ]]; then
        NOTE["$id:$row"]="wrk printed no result"
        return
    fi
    R["$id:$row"]="$result $rss"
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
    head=$(curl -s -o /dev/null -D - -H "Connection: close" -H 'Expect:' --data-binary x \
        "http://127.0.0.1:$port/note-probe.txt" | tr -d '\r')
    if ! grep -qi '^Content-Length:' <<<"$head"; then
        echo "- brenvale's answer to an upload carries no \`Content-Length\`, so a kept-alive client cannot"
        echo "  tell where it ends; scenario 7 sends each upload on a connection of its own, and wrk counts"
        echo "  a read error for each."
    fi
    rm -f "$FIXTURE/note-probe.txt"
    stop_server
}

# dd_rate <bytes>: MB/s of dd writing that many bytes in 64 KiB blocks into a
# new file of the fixture's file system, averaged over five runs.
dd_rate() {
    local bytes=$1 total=0 start end i
    for i in 1 2 3 4 5; do
        rm -f "$FIXTURE/dd.bin"
        start=$(date +%s%N)
        dd if=/dev/zero of="$FIXTURE/dd.bin" bs=64K count=$((bytes / 65536)) 2>/dev/null
        end=$(date +%s%N)
        total=$((total + end - start))
    done
    rm -f "$FIXTURE/dd.bin"
    awk -v b="$bytes" -v ns="$total" 'BEGIN { printf "%.0f", 5 * b / (ns / 1e9) / 1e6 }'
}

# ------------------------------------------------------------------ reports

fmt_latency() { # microseconds -> text
    awk -v us="$1" 'BEGIN {
        if (us < 1000) printf "%d µs", us
        else if (us < 1000000) printf "%.2f ms", us / 1000
        else printf "%.2f s", us / 1e6 }'
}

fmt_mib() { awk -v k="$1" 'BEGIN { printf "%.1f MiB", k / 1024 }'; }

# rate <scenario> <row> <metric>: req/s or MB/s of a row, empty when unmeasured
rate() {
    local r=${R["$1:$2"]:-}
    [[ -n $r ]] || return 0
    set -- $r "$3"
    if [[ ${12} == mbs ]]; then
        awk -v b="$2" -v d="$3" 'BEGIN { printf "%.1f", b / (d / 1e6) / 1e6 }'
    else
        awk -v n="$1" -v d="$3" 'BEGIN { printf "%.0f", n / (d / 1e6) }'
    fi
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2fx", a / b; else printf "n/a" }'; }

BEST_PEER=""
BEST_RATE=""
# best_peer <scenario> <metric>: sets BEST_PEER and BEST_RATE among the peers' rows
best_peer() {
    local row v
    BEST_PEER="" BEST_RATE=""
    for row in ${ROWS[$1]}; do
        [[ $row == brenvale* ]] && continue
        v=$(rate "$1" "$row" "$2")
        [[ -n $v ]] || continue
        if [[ -z $BEST_RATE ]] || awk -v a="$v" -v b="$BEST_RATE" 'BEGIN { exit !(a > b) }'; then
            BEST_PEER=$row BEST_RATE=$v
        fi
    done
}

# table <scenario> <title> <metric: reqs|mbs>
table() {
    local id=$1 title=$2 metric=$3 row r req mbs brenvale_rate
    best_peer "$id" "$metric"
    brenvale_rate=$(rate "$id" brenvale "$metric")
    echo "### $id. $title"
    echo
    echo "| server | req/s | MB/s | p50 | p99 | non-2xx | socket errors (c/r/w/t) | peak RSS | brenvale ÷ server |"
    echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|"
    for row in ${ROWS[$id]}; do
        r=${R["$id:$row"]:-}
        if [[ -z $r ]]; then
            echo "| $row | — | — | — | — | — | — | — | ${NOTE["$id:$row"]:-not measured} |"
            continue
        fi
        set -- $r
        req=$(rate "$id" "$row" reqs)
        mbs=$(rate "$id" "$row" mbs)
        local vs="—"
        if [[ $row != brenvale* && -n $brenvale_rate ]]; then
            vs=$(ratio "$brenvale_rate" "$(rate "$id" "$row" "$metric")")
        fi
        echo "| $row | $req | $mbs | $(fmt_latency "$9") | $(fmt_latency "${10}") | $7 | $4/$5/$6/$8 | $(fmt_mib "${11}") | $vs |"
    done
    echo
    if [[ -n $brenvale_rate && -n $BEST_RATE ]]; then
        local unit=req/s
        [[ $metric == mbs ]] && unit=MB/s
        echo "brenvale / best peer ($BEST_PEER), $unit: **$(ratio "$brenvale_rate" "$BEST_RATE")**"
        echo
    fi
    local errors="—"
    if [[ -n ${R["$id:brenvale"]:-} ]]; then
        set -- ${R["$id:brenvale"]}
        errors=$(($4 + $5 + $6 + $7 + $8))
    fi
    SUMMARY+=("$id|$title|$metric|$brenvale_rate|$BEST_PEER|$BEST_RATE|$errors")
}

# ---------------------------------------------------------------------- main

LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
install_tools
note "building the Release binary ..."
make -C "$REPO" >"$WORK/make.log" 2>&1 || {
    tail -20 "$WORK/make.log" >&2
    exit 1
}
make_fixture
write_lua

SERVERS=(brenvale)
for peer in "${PEERS[@]}"; do
    [[ -n ${SKIPPED[$peer]:-} ]] || SERVERS+=("$peer")
done

# Scenario by scenario, so that a change in the machine's other load falls on
# the servers of one scenario alike rather than on one server's whole run.
for s in "${SCENARIOS[@]}"; do
    IFS='|' read -r id title path conns connection expect timeout lua <<<"$s"
    note "scenario $id: $title"
    for server in "${SERVERS[@]}"; do
        if [[ $server == brenvale && $id == 6 ]]; then
            BRENVALE_WORKERS=128
            measure "$id" "brenvale" brenvale "$path" "$conns" "$connection" "$expect" "$timeout" "$lua"
            BRENVALE_WORKERS=16
            measure "$id" "brenvale-n16" brenvale "$path" "$conns" "$connection" "$expect" "$timeout" "$lua"
        else
            measure "$id" "$server" "$server" "$path" "$conns" "$connection" "$expect" "$timeout" "$lua"
        fi
    done
done

note "brenvale only"
# The upload's 200 carries no Content-Length, so a kept-alive client could not
# tell where it ends: each upload goes on a connection of its own.
measure 7a brenvale brenvale /upload-64m.bin 1 close 200 60 post
measure 7b brenvale brenvale "$PHP_PATH" 16 keep-alive 500 2 report
DD_RATE=$(dd_rate $((64 << 20)))
brenvale_notes >"$WORK/notes"
NOTES=$(cat "$WORK/notes")
LOAD_AFTER=$(cut -d' ' -f1-3 /proc/loadavg)

SUMMARY=()
{
    echo "# brenvale beside other static file servers"
    echo
    if ((SMOKE)); then
        echo "**Smoke run: ${DURATION} s per scenario, no warm-up; the figures prove the script, not the servers.**"
        echo
    fi
    echo "- date: $(date -u '+%Y-%m-%d %H:%M UTC')"
    echo "- machine: $(nproc) CPUs ($(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)), $(awk '/^MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo) RAM"
    echo "- kernel: $(uname -sr); load average before the run: $LOAD_BEFORE, after: $LOAD_AFTER"
    echo "- client: $(version_of wrk), at most $WRK_MAX_THREADS threads, on the same machine over loopback"
    echo "- command: \`make bench\` (bench/peers.sh); each scenario ${DURATION} s after a ${WARMUP} s warm-up, the server restarted for each"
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
    echo "received bytes (heads included) per second, 1 MB = 10^6 bytes. Latencies are wrk's"
    echo "percentiles. non-2xx counts responses with status 400 or above (wrk's count); before each"
    echo "run one request checks the status every server answers, and a server that answers"
    echo "something else (a 404 for a directory, a 200 for a range) is not measured. Socket errors"
    echo "are connect/read/write/timeout. Peak RSS is the sum over the server's processes (master"
    echo "and workers, or the one process), sampled every 0.1 s during the measured run."
    echo
    table 1 "1 KiB file, keep-alive, 16 connections" reqs
    table 2 "1 KiB file, a new connection per request (Connection: close), 16 connections" reqs
    table 3 "256 MiB file, 4 connections, keep-alive" mbs
    table 4 "index page of a 1,000-entry directory, keep-alive, 16 connections" reqs
    table 5 "64 KiB file, one byte range ($RANGE, 32 KiB), keep-alive, 16 connections" reqs
    echo "In scenario 6, \`brenvale\` runs with \`-n 128\`, one worker for each client; \`brenvale-n16\`"
    echo "is the default \`-n 16\`, where kept-alive clients beyond the 16th wait for a worker."
    echo
    table 6 "1 KiB file, 128 connections, keep-alive" reqs
    echo "Connections still waiting for their first answer halfway through the run:"
    for row in ${ROWS[6]:-}; do
        printf '%s %s' "$row" "${WAITING[$row]:-?}"
        [[ $row == "${ROWS[6]##* }" ]] && echo "." || printf ', '
    done
    echo
    echo "### 7. brenvale only"
    echo
    echo "| case | req/s | MB/s | p50 | p99 | non-2xx | socket errors (c/r/w/t) | peak RSS |"
    echo "|---|---:|---:|---:|---:|---:|---:|---:|"
    for id in 7a 7b; do
        label="POST of a 64 MiB body, 1 connection, Connection: close (MB/s of bodies)"
        [[ $id == 7b ]] && label="GET of a 1 KiB path ending in \".php\" (the pattern route's 500), 16 connections, keep-alive"
        r=${R["$id:brenvale"]:-}
        if [[ -z $r ]]; then
            echo "| $label | — | — | — | — | — | — | ${NOTE["$id:brenvale"]:-not measured} |"
            continue
        fi
        set -- $r
        mbs=$(rate "$id" brenvale mbs)
        [[ $id == 7a ]] && mbs=$(awk -v n="$1" -v d="$3" 'BEGIN { printf "%.1f", n * 67108864 / (d / 1e6) / 1e6 }')
        echo "| $label | $(rate "$id" brenvale reqs) | $mbs | $(fmt_latency "$9") | $(fmt_latency "${10}") | $7 | $4/$5/$6/$8 | $(fmt_mib "${11}") |"
    done
    echo
    echo "dd writing 64 MiB in 64 KiB blocks to a new file on the same file system (no fsync, as the"
    echo "upload does none): **$DD_RATE MB/s** (mean of five runs)."
    if [[ -n ${R["7a:brenvale"]:-} ]]; then
        set -- ${R["7a:brenvale"]}
        echo "Upload / dd: **$(ratio "$(awk -v n="$1" -v d="$3" 'BEGIN { printf "%.1f", n * 67108864 / (d / 1e6) / 1e6 }')" "$DD_RATE")**"
    fi
    echo
    if [[ -n $NOTES ]]; then
        echo "## Notes"
        echo
        echo "$NOTES"
        echo
    fi
    echo "## Against the targets"
    echo
    echo "| scenario | brenvale | brenvale errors | best peer | ratio | target |"
    echo "|---|---:|---:|---:|---:|---|"
    for s in "${SUMMARY[@]}"; do
        IFS='|' read -r id title metric brate peer prate errors <<<"$s"
        unit=req/s
        [[ $metric == mbs ]] && unit=MB/s
        target="≥ 1.0x"
        [[ $id == 3 ]] && target="≥ 0.95x"
        [[ $id == 6 ]] && target="≥ 1.0x, no errors"
        echo "| $id | ${brate:-—} $unit | $errors | ${prate:-—} ($peer) | $([[ -n $brate && -n $prate ]] && ratio "$brate" "$prate" || echo —) | $target |"
    done
    if [[ -n ${R["1:brenvale"]:-} && -n ${R["1:nginx"]:-} ]]; then
        set -- ${R["1:brenvale"]}
        b=${11}
        set -- ${R["1:nginx"]}
        echo "| 1, peak RSS | $(fmt_mib "$b") | | $(fmt_mib "${11}") (nginx) | $(ratio "$b" "${11}") | ≤ 1.0x |"
    fi
    echo
} >"$OUT"

cat "$OUT"
if [[ -n $RESULTS ]]; then
    cp "$OUT" "$RESULTS"
    note "written to bench/RESULTS.md"
fi

#!/bin/bash
# Three brenvale origins behind nginx, all on this machine's loopback: what
# "Serving from several machines" in the README describes, in one command.
#
#   run.sh [-b BRENVALE] [-r ROOT] [-f FRONT_PORT] [-o "PORT1 PORT2 PORT3"]
#          [-s STATE_DIR] [-c CACHE_SECONDS]
#
# Each origin serves its own copy of ROOT (default: the working directory),
# made with "cp -a" so that the copies keep the files' modification times,
# as rsync -t or an image layer would. STATE_DIR (default: a new temporary
# directory, removed at the end) receives the copies, the nginx configuration
# and cache, and per origin N: originN.pid, originN.log (its request log),
# originN.out and originN.err. nginx listens on 127.0.0.1:FRONT_PORT
# (default 8080), the origins on PORT1..3 (default 8081 to 8083). The script
# prints one "ready" line once all four accept connections, and runs until it
# is interrupted (Ctrl-C, SIGTERM), which stops all four.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
brenvale=brenvale
root=.
front=8080
origins="8081 8082 8083"
state=""
cache_seconds=60

while getopts "b:r:f:o:s:c:h" opt; do
    case $opt in
    b) brenvale=$OPTARG ;;
    r) root=$OPTARG ;;
    f) front=$OPTARG ;;
    o) origins=$OPTARG ;;
    s) state=$OPTARG ;;
    c) cache_seconds=$OPTARG ;;
    *)
        sed -n '4,5p' "$0" | sed 's/^# *//'
        exit 2
        ;;
    esac
done
read -r -a ports <<<"$origins"
if [ "${#ports[@]}" -ne 3 ]; then
    echo "run.sh: -o takes three ports" >&2
    exit 2
fi
command -v nginx >/dev/null || PATH=$PATH:/usr/sbin
command -v nginx >/dev/null || { echo "run.sh: nginx is not installed" >&2; exit 1; }

remove_state=false
if [ -z "$state" ]; then
    state=$(mktemp -d)
    remove_state=true
fi
state=$(cd "$state" && pwd)
mkdir -p "$state/tmp" "$state/cache"

pids=()
stop() {
    trap - EXIT INT TERM
    for pid in "${pids[@]}"; do
        kill -TERM "$pid" 2>/dev/null || true
    done
    wait 2>/dev/null || true
    if $remove_state; then
        rm -rf "$state"
    fi
}
trap stop EXIT
trap 'exit 0' INT TERM

# Waits until 127.0.0.1:$1 accepts a connection (at most ten seconds).
await_port() {
    for _ in $(seq 200); do
        if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then
            return 0
        fi
        sleep 0.05
    done
    echo "run.sh: nothing listens on port $1" >&2
    return 1
}

for i in 1 2 3; do
    copy="$state/origin$i"
    rm -rf "$copy"
    mkdir -p "$copy"
    cp -a "$root/." "$copy/"
    "$brenvale" -b 127.0.0.1 -p "${ports[i - 1]}" -d "$copy" -k 60 -l "$state/origin$i.log" \
        >"$state/origin$i.out" 2>"$state/origin$i.err" &
    pids+=($!)
    echo $! >"$state/origin$i.pid"
done

user_line="# user: only for a master running as root"
if [ "$(id -u)" -eq 0 ]; then
    user_line="user root;"
fi
sed -e "s|@STATE@|$state|g" -e "s|@FRONT_PORT@|$front|g" -e "s|@ORIGIN1@|${ports[0]}|g" \
    -e "s|@ORIGIN2@|${ports[1]}|g" -e "s|@ORIGIN3@|${ports[2]}|g" -e "s|@CACHE_SECONDS@|$cache_seconds|g" \
    -e "s|@USER_LINE@|$user_line|g" "$here/nginx.conf.in" >"$state/nginx.conf"

for port in "${ports[@]}"; do
    await_port "$port"
done
nginx -p "$state" -c "$state/nginx.conf" -g "daemon off;" 2>"$state/nginx.err" &
pids+=($!)
echo $! >"$state/nginx.pid.run"
await_port "$front"

echo "ready: http://127.0.0.1:$front/ in front of origins ${ports[*]}; state in $state"
# Until interrupted; an origin that dies (or is killed) leaves the others up.
while :; do
    wait || true
    sleep 1
done

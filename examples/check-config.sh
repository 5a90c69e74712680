#!/bin/sh
# Starts brenvale with the example configuration and checks that the file
# parses and that its keys reach the configuration the server runs with.
#
#     check-config.sh <brenvale binary>
#
# The example serves /srv/www and logs into /var/log/brenvale, which a build
# machine need not have: the check runs a copy whose root_dir is a temporary
# folder, and moves the request log there with -l (an option overrides the
# file). The server runs on a free port for as long as the check takes.
set -eu

binary=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/brenvale-example.XXXXXX")
pid=""
cleanup() {
    if [ -n "$pid" ]; then
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM INT HUP PIPE

fail() {
    echo "FAILED: $*"
    [ -f "$work/out" ] && { echo "--- standard output"; cat "$work/out"; }
    [ -f "$work/err" ] && { echo "--- standard error"; cat "$work/err"; }
    exit 1
}

mkdir "$work/www" "$work/home" "$work/xdg"
sed "s|\"root_dir\": \"/srv/www\"|\"root_dir\": \"$work/www\"|" "$here/config.json" >"$work/config.json"
grep -q "\"root_dir\": \"$work/www\"" "$work/config.json" || fail "the example has no \"root_dir\": \"/srv/www\" line"

# A port that happens to be taken gives "Could not bind": try a few.
attempt=0
while :; do
    attempt=$((attempt + 1))
    port=$((20000 + $(od -An -N2 -tu2 /dev/urandom) % 40000))
    HOME="$work/home" XDG_CONFIG_HOME="$work/xdg" \
        "$binary" --config-file "$work/config.json" --log-level 3 -p "$port" -l "$work/requests.log" \
        >"$work/out" 2>"$work/err" </dev/null &
    pid=$!
    # Ready once the start-up line is out (it follows the bind).
    tries=0
    while ! grep -q "^Sever listening on port $port\$" "$work/out"; do
        if ! kill -0 "$pid" 2>/dev/null; then
            wait "$pid" && status=0 || status=$?
            pid=""
            break
        fi
        tries=$((tries + 1))
        [ "$tries" -le 400 ] || fail "no start-up line after 20 s"
        sleep 0.05
    done
    [ -n "$pid" ] && break
    if grep -q "Could not bind" "$work/err" && [ "$attempt" -lt 5 ]; then
        continue
    fi
    fail "brenvale exited with status $status"
done

# Values of the example as the server's configuration shows them at log level 3.
for line in \
    "    port: $port," \
    "    bind: \"::\"," \
    "    read_only: true," \
    "    shutdown_timeout: 10s," \
    "        n_workers: 32," \
    "            64," \
    "    keep_alive_timeout: 5s," \
    "    keep_alive_requests: 100," \
    "        \"$work/requests.log\","; do
    grep -qxF "$line" "$work/err" || fail "configuration lacks the line '$line'"
done
[ "$(readlink "/proc/$pid/cwd")" = "$work/www" ] || fail "not serving from root_dir ($(readlink "/proc/$pid/cwd"))"
grep -q "WARNING\|ERROR" "$work/err" && fail "diagnostics at start-up"
echo "example configuration parsed; every key applied"

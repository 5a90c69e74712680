#!/bin/sh
# Builds the Debian package (make deb, which installs dpkg-dev, file, man-db
# and lintian when they are missing), checks it with lintian (an error fails
# the check, a warning is shown and passes), installs it on this machine with
# dpkg -i, runs the installed program, checks its man page, copyright file
# and example files, and removes the package again with dpkg -r, also when a
# check fails.
#
#     .ci/deb-check.sh        (BUILD=<dir> to package another build folder)
#
# Needs root or sudo. It refuses to run when brenvale is already installed,
# so that it never removes an installation it did not make.
set -eu
cd "$(dirname "$0")/.."

BUILD=${BUILD:-build}
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo

fail() {
    echo "deb-check: FAILED: $*" >&2
    exit 1
}

if dpkg-query -W -f='${Status}' brenvale 2>/dev/null | grep -q "ok installed"; then
    fail "the package brenvale is already installed; remove it first (dpkg -r brenvale)"
fi
if [ -e /usr/bin/brenvale ]; then
    fail "/usr/bin/brenvale exists and belongs to no package; remove it first"
fi

make deb BUILD="$BUILD"
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$BUILD/CPackConfig.cmake")
deb="$BUILD/brenvale_${version}_$(dpkg --print-architecture).deb"
[ -f "$deb" ] || fail "make deb did not write $deb"

echo "deb-check: contents of $deb"
dpkg-deb -c "$deb"
for path in ./usr/bin/brenvale ./usr/share/man/man1/brenvale.1.gz ./usr/share/doc/brenvale/copyright \
    ./usr/share/doc/brenvale/changelog.gz \
    ./usr/share/doc/brenvale/examples/config.json ./usr/share/doc/brenvale/examples/brenvale.service; do
    dpkg-deb -c "$deb" | awk '{print $6}' | grep -qxF "$path" || fail "$deb lacks $path"
done
dpkg-deb -f "$deb" Package Version Section Maintainer Depends

echo "deb-check: lintian $deb"
command -v lintian >/dev/null 2>&1 || fail "lintian is not installed (.ci/install-deps deb)"
# lintian's exit status also counts tags that this check lets pass; its
# "E:" lines are what fails.
report=$(lintian "$deb" 2>&1) || true
[ -z "$report" ] || echo "$report"
if echo "$report" | grep -q '^E: '; then
    fail "lintian reports errors (the E: lines above)"
fi

installed=0
remove() {
    if [ "$installed" -eq 1 ]; then
        echo "deb-check: removing the package"
        $SUDO dpkg -r brenvale >/dev/null
        installed=0
    fi
}
trap remove EXIT
trap 'exit 143' INT TERM HUP PIPE

$SUDO dpkg -i "$deb" || fail "dpkg -i $deb (missing dependencies? see above)"
installed=1

binary=$(dpkg-query -L brenvale | grep '/bin/brenvale$' | head -n 1)
[ -x "$binary" ] || fail "the package installed no executable brenvale"
echo "deb-check: $binary --help"
usage=$("$binary" --help) || fail "$binary --help exited with status $?"
echo "$usage"
[ "$usage" = "$("$BUILD/brenvale" --help)" ] || fail "the installed program's usage differs from $BUILD/brenvale's"

page=/usr/share/man/man1/brenvale.1.gz
if command -v man >/dev/null 2>&1; then
    found=$(man -w brenvale) || fail "man -w brenvale finds no page"
    echo "deb-check: man -w brenvale: $found"
    case "$found" in
    "$page") ;;
    *) fail "man -w brenvale gives $found, not the packaged $page" ;;
    esac
elif [ -f "$page" ]; then
    echo "deb-check: man is not installed; $page is there"
elif grep -qs '^path-exclude=/usr/share/man' /etc/dpkg/dpkg.cfg.d/*; then
    echo "deb-check: this system's dpkg leaves out man pages (path-exclude); $page not checked"
else
    fail "$page is missing after dpkg -i"
fi

[ -f /usr/share/doc/brenvale/copyright ] || fail "the copyright file is missing after dpkg -i"
for example in config.json brenvale.service; do
    [ -f "/usr/share/doc/brenvale/examples/$example" ] || fail "example $example is missing after dpkg -i"
done
if command -v systemd-analyze >/dev/null 2>&1; then
    echo "deb-check: systemd-analyze verify brenvale.service"
    systemd-analyze verify /usr/share/doc/brenvale/examples/brenvale.service ||
        fail "systemd-analyze rejects the example unit"
fi

remove
[ ! -e "$binary" ] || fail "$binary is still there after dpkg -r"
echo "deb-check: passed"

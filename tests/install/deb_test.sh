#!/usr/bin/env bash
# The Debian packages on this machine: builds them from a finished build
# folder with CPack, checks them with lintian (no errors), installs them with
# dpkg -i (apt-get -f install fetching what they depend on), moves the build
# folder out of the way, runs zophost from the installed files (--version, a
# demo download through the installed plug-in), purges the packages and
# checks that no file of theirs is left. It changes the machine, so it runs
# only as root (CI's fresh machine) and skips otherwise.
#   deb_test.sh [BUILD_DIR]        (default: build)
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
BUILD=$(cd "${1:-$HERE/../../build}" && pwd)

skip() { echo "SKIP: Debian package test: $*"; exit 0; }
[[ $(id -u) -eq 0 ]] || skip "needs root to install packages (CI runs it as root)"
command -v dpkg >/dev/null && command -v apt-get >/dev/null || skip "dpkg and apt-get are not available"
command -v cpack >/dev/null || skip "cpack is not available"

WORK=$(mktemp -d /tmp/zop-deb-test.XXXXXX)
AWAY="$BUILD.moved-by-deb-test"
source "$HERE/demo_site.sh"
PACKAGES=(zophost zopsters-dev zopsters-plugin)
restore() {
  stop_demo_site
  [[ -d "$AWAY" && ! -e "$BUILD" ]] && mv "$AWAY" "$BUILD"
  rm -rf "$WORK"
}
trap restore EXIT

echo "== cpack"
(cd "$BUILD" && cpack -G DEB -B "$WORK/debs" > "$WORK/cpack.log") || { cat "$WORK/cpack.log"; exit 1; }
DEBS=("$WORK"/debs/*.deb)
for deb in "${DEBS[@]}"; do
  echo "-- $(basename "$deb")"
  dpkg-deb --field "$deb" Package Version Depends
done

if command -v lintian >/dev/null; then
  echo "== lintian (errors fail the test; warnings are listed)"
  lintian --tag-display-limit 0 "${DEBS[@]}" | tee "$WORK/lintian.log" || true
  if grep -q '^E: ' "$WORK/lintian.log"; then echo "FAIL: lintian reports errors"; exit 1; fi
else
  echo "== lintian is not installed (scripts/deps.sh installs it); not checked"
fi

echo "== dpkg -i"
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" &&
    { echo "FAIL: $p is installed already; remove it first"; exit 1; }
done
if ! dpkg -i "${DEBS[@]}"; then
  DEBIAN_FRONTEND=noninteractive apt-get -f install -y -q --no-install-recommends
fi
for p in "${PACKAGES[@]}"; do dpkg -L "$p" >> "$WORK/files.txt"; done

echo "== from the installed files only (the build folder is moved away)"
mv "$BUILD" "$AWAY"
isolate_environment
cd "$WORK"
status=0
zophost --version 2>/dev/null || { zophost --help > "$WORK/help.txt"; head -3 "$WORK/help.txt"; }
start_demo_site /usr/bin/zopdemo-site
zophost get "$DEMO_URL" -o "$WORK/downloads" --captcha-cmd "zopdemo-site --solve" || status=$?
[[ $status -eq 0 ]] || echo "FAIL: zophost get from the installed packages exited with $status"
ls -l "$WORK/downloads" 2>/dev/null || true
# The development package: the example host built with the installed
# pkg-config file (from the source tree: minimal images leave out
# /usr/share/doc), downloading through the installed plug-in.
echo "== minimal-host against the installed kit"
# shellcheck disable=SC2046
if c++ "$HERE/../../examples/minimal-host/main.cpp" -o "$WORK/minimal-host" \
     -DZOPSTERS_MODULE_DIR="\"$(pkg-config --variable=moduledir zopsters)\"" \
     $(pkg-config --cflags --libs zopsters libcurl) &&
   "$WORK/minimal-host" "$DEMO_URL" --zopster /usr/share/zophost/zopsters/DemoSite.ecs \
     --captcha-cmd "zopdemo-site --solve" -o "$WORK/downloads-minimal" > "$WORK/minimal.log"; then
  check_arrival "$WORK/minimal.log" "$WORK/downloads-minimal" || status=1
else
  cat "$WORK/minimal.log" 2>/dev/null || true
  echo "FAIL: the minimal host against the installed kit"; status=1
fi
stop_demo_site
mv "$AWAY" "$BUILD"

echo "== dpkg --purge"
dpkg --purge "${PACKAGES[@]}"
left=()
while read -r f; do
  [[ -e "$f" || -L "$f" ]] || continue
  # A folder shared with other packages (/usr/bin, ...) stays.
  [[ -d "$f" && ! -L "$f" ]] && dpkg -S "$f" >/dev/null 2>&1 && continue
  left+=("$f")
done < <(sort -u "$WORK/files.txt")
for root in /usr/lib/zopsters /usr/share/zophost /usr/include/zop /usr/share/cmake/Zopsters \
            /usr/share/doc/zopsters-plugin /usr/share/doc/zopsters-dev /usr/share/doc/zophost; do
  [[ -e "$root" ]] && mapfile -t -O "${#left[@]}" left < <(find "$root")
done
if ((${#left[@]})); then
  echo "FAIL: left behind after purge:"; printf '  %s\n' "${left[@]}" | sort -u; exit 1
fi
echo "nothing left behind"
[[ $status -eq 0 ]] || exit 1
echo "PASS"

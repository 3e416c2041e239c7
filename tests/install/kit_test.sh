#!/usr/bin/env bash
# Installs the build into a temporary prefix and uses it as a host developer
# would: builds examples/minimal-host (the copy the kit ships) out of tree
# with find_package(Zopsters), and again with pkg-config alone; runs both
# against the demo site from the prefix, and checks that the file arrives
# with the site's checksum. zophost from the prefix must find the installed
# plug-in files and its bundled zopster by itself.
#   kit_test.sh BUILD_DIR CMAKE
set -euo pipefail
BUILD=$(cd "$1" && pwd)
CMAKE=${2:-cmake}
HERE=$(cd "$(dirname "$0")" && pwd)
WORK=$(mktemp -d /tmp/zop-kit-test.XXXXXX)
source "$HERE/demo_site.sh"
trap 'stop_demo_site; rm -rf "$WORK"' EXIT
PREFIX="$WORK/prefix"

"$CMAKE" --install "$BUILD" --prefix "$PREFIX" > "$WORK/install.log"
echo "== installed into $PREFIX:"
(cd "$PREFIX" && find . -type f | sort)

# The kit's files must not point into the build folder.
if grep -rl "$BUILD" "$PREFIX/share/cmake" "$PREFIX/share/pkgconfig"; then
  echo "FAIL: the kit names the build folder"; exit 1
fi

EXAMPLE="$PREFIX/share/doc/zopsters-dev/examples/minimal-host"
echo "== find_package build"
"$CMAKE" -S "$EXAMPLE" -B "$WORK/with-cmake" -DCMAKE_PREFIX_PATH="$PREFIX" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
  > "$WORK/cmake.log" || { cat "$WORK/cmake.log"; exit 1; }
"$CMAKE" --build "$WORK/with-cmake" > "$WORK/build.log" || { cat "$WORK/build.log"; exit 1; }

echo "== pkg-config build"
export PKG_CONFIG_PATH="$PREFIX/share/pkgconfig"
MODULE_DIR=$(pkg-config --variable=moduledir zopsters)
[[ -f "$(pkg-config --variable=module zopsters)" ]] || { echo "FAIL: pkg-config names no module file"; exit 1; }
mkdir -p "$WORK/with-pkg-config"
# shellcheck disable=SC2046
c++ "$EXAMPLE/main.cpp" -o "$WORK/with-pkg-config/minimal-host" -DZOPSTERS_MODULE_DIR="\"$MODULE_DIR\"" \
  $(pkg-config --cflags --libs zopsters libcurl)

isolate_environment
start_demo_site "$PREFIX/bin/zopdemo-site"

for host in with-cmake with-pkg-config; do
  echo "== $host: minimal-host $DEMO_URL"
  out="$WORK/downloads-$host"
  "$WORK/$host/minimal-host" "$DEMO_URL" --zopster "$PREFIX/share/zophost/zopsters/DemoSite.ecs" \
    --captcha-cmd "$PREFIX/bin/zopdemo-site --solve" -o "$out" | tee "$WORK/$host.log"
  check_arrival "$WORK/$host.log" "$out"
done

echo "== zophost from the prefix"
"$PREFIX/bin/zophost" list | tee "$WORK/list.log"
grep -q "$(awk -F'"' '/GetName/{print $2; exit}' "$HERE/../../zophost/demo/DemoSite.cs")" "$WORK/list.log" ||
  { echo "FAIL: zophost from the prefix lists no demo zopster"; exit 1; }
echo "PASS"

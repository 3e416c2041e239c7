#!/usr/bin/env bash
# Builds the Debian packages into ${OUT_DIR:-packages}/: zopsters-plugin (the
# plug-in runtime), zopsters-dev (the host developer's kit) and zophost (the
# reference host with the demo site), and checks them with lintian. The build
# folder is ${BUILD_DIR:-build-package}, without tests and benchmarks. Extra
# arguments go to cmake.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
BUILD_DIR=${BUILD_DIR:-build-package}
OUT_DIR=$(mkdir -p "${OUT_DIR:-packages}" && cd "${OUT_DIR:-packages}" && pwd)
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} -DZOP_BUILD_TESTS=OFF \
  -DZOP_BUILD_BENCH=OFF "$@"
cmake --build "$BUILD_DIR" -j"$(nproc)"
(cd "$BUILD_DIR" && cpack -G DEB -B "$OUT_DIR")
rm -rf "$OUT_DIR/_CPack_Packages"
lintian --tag-display-limit 0 "$OUT_DIR"/*.deb || true
ls -l "$OUT_DIR"/*.deb

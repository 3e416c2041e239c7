#!/usr/bin/env bash
# The whole test suite from a fresh machine: packages, build, every test.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
bash scripts/deps.sh
bash scripts/build.sh "$@"
BUILD_DIR=${BUILD_DIR:-build}
cd "$BUILD_DIR"
ctest --output-on-failure -j"$(nproc)" --timeout 600
# The Debian packages, installed into this machine (as root only; it skips
# otherwise) with the build folder moved away.
cd "$ROOT"
bash tests/install/deb_test.sh "$BUILD_DIR"

#!/usr/bin/env bash
# Builds the update document reader's libFuzzer harness with clang under
# AddressSanitizer and UndefinedBehaviorSanitizer, and runs it on one core
# for the given time.
#   scripts/fuzz-update.sh SECONDS
# Environment: BUILD_DIR (default build-update-fuzz), FUZZ_OUT (default
# fuzz-out-update: the growing corpus and any crashing inputs).
set -euo pipefail
cd "$(dirname "$0")/.."
run_seconds=${1:?usage: scripts/fuzz-update.sh SECONDS}
build_dir=${BUILD_DIR:-build-update-fuzz}
out=${FUZZ_OUT:-fuzz-out-update}

cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DZOP_BUILD_FUZZ=ON -DZOP_SANITIZE=ON -DZOP_BUILD_TESTS=OFF -DZOP_BUILD_BENCH=OFF >/dev/null
cmake --build "$build_dir" -j2 --target update_fuzz

mkdir -p "$out/corpus" "$out/crashes"
exec "$build_dir/fuzz/update/update_fuzz" -max_total_time="$run_seconds" -max_len=8192 -timeout=10 \
  -dict=fuzz/update/update.dict -artifact_prefix="$out/crashes/" -print_final_stats=1 \
  "$out/corpus" fuzz/update/corpus

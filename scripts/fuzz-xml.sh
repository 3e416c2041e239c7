#!/usr/bin/env bash
# Builds the XML parser's libFuzzer harness with clang under AddressSanitizer
# and UndefinedBehaviorSanitizer, and runs it on one core for the given time.
#   scripts/fuzz-xml.sh SECONDS
# Environment: BUILD_DIR (default build-xml-fuzz), FUZZ_OUT (default
# fuzz-out-xml: the growing corpus and any crashing inputs). A crashing input
# belongs in fuzz/xml/regressions/, where the unit tests replay it.
set -euo pipefail
cd "$(dirname "$0")/.."
run_seconds=${1:?usage: scripts/fuzz-xml.sh SECONDS}
build_dir=${BUILD_DIR:-build-xml-fuzz}
out=${FUZZ_OUT:-fuzz-out-xml}

cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DZOP_BUILD_FUZZ=ON -DZOP_SANITIZE=ON -DZOP_BUILD_TESTS=OFF -DZOP_BUILD_BENCH=OFF >/dev/null
cmake --build "$build_dir" -j2 --target xml_fuzz

mkdir -p "$out/corpus" "$out/crashes"
# The first directory receives new inputs; the seeds and past crashes stay as they are.
exec "$build_dir/fuzz/xml/xml_fuzz" -max_total_time="$run_seconds" -max_len=8192 -timeout=10 \
  -dict=fuzz/xml/xml.dict -artifact_prefix="$out/crashes/" -print_final_stats=1 \
  "$out/corpus" fuzz/xml/corpus fuzz/xml/regressions

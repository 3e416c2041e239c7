#!/usr/bin/env bash
# Builds one libFuzzer harness with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs it on one core for the given time.
#   scripts/fuzz.sh NAME SECONDS      NAME: xml (the XML argument parser),
#                                     update (the update document reader and
#                                     the version parser) or signature (the
#                                     update run's signature, digest, key and
#                                     replay checks)
# Environment: BUILD_DIR (default build-NAME-fuzz), FUZZ_OUT (default
# fuzz-out-NAME: the growing corpus and any crashing inputs). A crashing input
# belongs in fuzz/NAME/regressions/, where the unit tests replay it.
set -euo pipefail
cd "$(dirname "$0")/.."
name=${1:?usage: scripts/fuzz.sh NAME SECONDS}
run_seconds=${2:?usage: scripts/fuzz.sh NAME SECONDS}
[[ -d "fuzz/$name" ]] || { echo "no harness fuzz/$name" >&2; exit 2; }
build_dir=${BUILD_DIR:-build-$name-fuzz}
out=${FUZZ_OUT:-fuzz-out-$name}

cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DZOP_BUILD_FUZZ=ON -DZOP_SANITIZE=ON -DZOP_BUILD_TESTS=OFF -DZOP_BUILD_BENCH=OFF >/dev/null
cmake --build "$build_dir" -j2 --target "${name}_fuzz"

mkdir -p "$out/corpus" "$out/crashes"
# The first directory receives new inputs; the seeds and past crashes stay as they are.
corpora=("$out/corpus" "fuzz/$name/corpus")
[[ -d "fuzz/$name/regressions" ]] && corpora+=("fuzz/$name/regressions")
exec "$build_dir/fuzz/$name/${name}_fuzz" -max_total_time="$run_seconds" -max_len=8192 -timeout=10 \
  -dict="fuzz/$name/$name.dict" -artifact_prefix="$out/crashes/" -print_final_stats=1 "${corpora[@]}"

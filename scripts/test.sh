#!/usr/bin/env bash
# Builds and runs every test: a warnings-as-errors build, the same tests under
# AddressSanitizer + UndefinedBehaviorSanitizer, then each libFuzzer target for
# a short, bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
tolvar_install_deps

jobs=$(nproc)
fuzz_seconds=${TOLVAR_FUZZ_SECONDS:-20}

echo "== Build (warnings as errors)"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVAR_WERROR=ON
cmake --build build/release -j "$jobs"
echo "== Tests"
(cd build/release && ctest --output-on-failure -j "$jobs" --timeout 300)

echo "== Build (ASan + UBSan)"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTOLVAR_WERROR=ON -DTOLVAR_SANITIZE=ON -DTOLVAR_BENCH=OFF
cmake --build build/asan -j "$jobs"
echo "== Tests (ASan + UBSan)"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd build/asan && ctest --output-on-failure -j "$jobs" --timeout 600)

echo "== Fuzz targets (clang, ${fuzz_seconds}s each)"
cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVAR_FUZZ=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
cmake --build build/fuzz -j "$jobs"
export UBSAN_OPTIONS=suppressions=$PWD/fuzz/ubsan.supp:print_stacktrace=1:halt_on_error=1
shopt -s nullglob
for f in build/fuzz/fuzz/*_fuzz; do
  name=$(basename "$f")
  corpus=build/fuzz/corpus/$name
  mkdir -p "$corpus"
  seeds=()
  [ -d "fuzz/seeds/$name" ] && seeds=("fuzz/seeds/$name")
  echo "-- $name"
  log=build/fuzz/$name.log
  if "$f" -max_total_time="$fuzz_seconds" -artifact_prefix=build/fuzz/ "$corpus" "${seeds[@]}" > "$log" 2>&1; then
    tail -n 2 "$log"
  else
    tail -n 60 "$log"
    echo "Fuzz target $name failed" >&2
    exit 1
  fi
done
echo "All test stages passed."

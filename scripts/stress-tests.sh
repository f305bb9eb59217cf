#!/usr/bin/env bash
# A check to run before stopping work: the tests again and again, under load,
# so that a test which passes only on a quiet machine or in one order shows up.
# It is slow, so CI does not run it.
#
#   scripts/stress-tests.sh [--rounds N] [--jobs N] [--burners N] [--builds "release asan"] [--no-build]
#       The whole suite N times in a row (3) in each build (release and ASan +
#       UBSan), with ctest -j N (nproc) while N burner processes (nproc) keep
#       every core busy. Prints each test that failed at least once with how
#       many times; exit code 1 when any did.
#   scripts/stress-tests.sh --binaries [--builds ...] [--no-build]
#       Every test binary run whole (no filter), then shuffled and repeated
#       three times: a test that relies on running alone in its process, or
#       on another test having run before it, fails here.
#
# Logs go to build/stress/.
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=3
jobs=$(nproc)
burners=$(nproc)
builds="release asan"
build=1
mode=suite
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) rounds=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --burners) burners=$2; shift 2 ;;
    --builds) builds=$2; shift 2 ;;
    --no-build) build=0; shift ;;
    --binaries) mode=binaries; shift ;;
    *) echo "stress-tests: unknown argument $1" >&2; exit 2 ;;
  esac
done

logs=$PWD/build/stress
mkdir -p "$logs"

configure_and_build() {
  local name=$1
  case "$name" in
    release) cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVAR_WERROR=ON ;;
    asan) cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTOLVAR_WERROR=ON -DTOLVAR_SANITIZE=ON \
            -DTOLVAR_BENCH=OFF ;;
    *) echo "stress-tests: unknown build $name (release or asan)" >&2; exit 2 ;;
  esac > "$logs/configure-$name.log"
  echo "== Build $name"
  cmake --build "build/$name" -j "$jobs" > "$logs/build-$name.log" || {
    tail -n 40 "$logs/build-$name.log"
    exit 1
  }
}

# The sanitizer settings of scripts/test.sh, for the ASan build.
sanitizer_env() {
  if [ "$1" = asan ]; then
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  else
    unset ASAN_OPTIONS UBSAN_OPTIONS
  fi
}

timeout_of() { [ "$1" = asan ] && echo 600 || echo 300; }

if [ "$build" = 1 ]; then
  for b in $builds; do configure_and_build "$b"; done
fi

if [ "$mode" = binaries ]; then
  failed=0
  for b in $builds; do
    sanitizer_env "$b"
    # Each binary once, with the folder ctest runs it in.
    ctest --test-dir "build/$b" --show-only=json-v1 | python3 -c '
import json, sys
seen = set()
for t in json.load(sys.stdin)["tests"]:
    wd = next((p["value"] for p in t.get("properties", []) if p["name"] == "WORKING_DIRECTORY"), ".")
    if t["command"][0] not in seen:
        seen.add(t["command"][0])
        print(t["command"][0] + "\t" + wd)
' > "$logs/binaries-$b.txt"
    while IFS=$'\t' read -r binary folder; do
      name=$(basename "$binary")
      for how in whole shuffled; do
        args=()
        [ "$how" = shuffled ] && args=(--gtest_shuffle --gtest_repeat=3)
        log=$logs/$b-$name-$how.log
        if (cd "$folder" && timeout 3600 "$binary" "${args[@]}") > "$log" 2>&1; then
          echo "ok      $b $name ($how)"
        else
          failed=1
          echo "FAILED  $b $name ($how): $log"
          grep -E '^\[  FAILED  \] [A-Za-z]' "$log" | sort | uniq -c | sed 's/^/          /' || true
        fi
      done
    done < "$logs/binaries-$b.txt"
  done
  exit "$failed"
fi

# Busy loops on every core for as long as the suite runs; ended by their ids.
burner_pids=()
stop_burners() {
  for pid in "${burner_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${burner_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  burner_pids=()
}
trap stop_burners EXIT
for ((i = 0; i < burners; i++)); do
  bash -c 'while :; do :; done' &
  burner_pids+=($!)
done
echo "== $burners CPU burners running (pids ${burner_pids[*]})"

declare -A failures=()
for ((round = 1; round <= rounds; round++)); do
  for b in $builds; do
    sanitizer_env "$b"
    echo "== Round $round of $rounds: $b, ctest -j $jobs"
    failed_list=build/$b/Testing/Temporary/LastTestsFailed.log
    rm -f "$failed_list"
    log=$logs/round$round-$b.log
    if (cd "build/$b" && ctest --output-on-failure -j "$jobs" --timeout "$(timeout_of "$b")") > "$log" 2>&1; then
      echo "   all passed"
    else
      echo "   failures (log: $log):"
      if [ -f "$failed_list" ]; then
        while IFS= read -r line; do
          test_name=${line#*:}
          echo "     $test_name"
          key="$b $test_name"
          failures[$key]=$((${failures[$key]:-0} + 1))
        done < "$failed_list"
      else
        echo "     (ctest failed without a list of failed tests; see the log)"
        failures["$b (ctest itself)"]=$((${failures["$b (ctest itself)"]:-0} + 1))
      fi
    fi
  done
done
stop_burners

echo "== Summary: $rounds rounds of: $builds"
if [ "${#failures[@]}" -eq 0 ]; then
  echo "No test failed."
  exit 0
fi
for key in "${!failures[@]}"; do
  echo "${failures[$key]}/$rounds  $key"
done | sort -k2
exit 1

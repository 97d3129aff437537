#!/usr/bin/env bash
# The long forms of the reliability tests, run by hand (the test suite runs
# the same tests in a bounded form). Prints the figures of each at the end.
#
#   scripts/long-tests.sh [kill] [load] [sweep] [tsan] [fuzz]   (default: all)
#
# Lengths: QOR_KILLS (1000 kills of store writers and 1000 of hive writers),
# QOR_LOAD_SECONDS (300), QOR_FUZZ_SECONDS (a timed run of every target
# first, 30 s each), then QOR_FUZZ_RUNS (10,000,000 executions per target;
# QOR_FUZZ_JOBS targets at once, default 6). QOR_JOBS bounds the build's jobs
# (default 8).
set -euo pipefail
cd "$(dirname "$0")/.."
parts=("$@")
((${#parts[@]})) || parts=(kill load sweep tsan fuzz)
jobs=${QOR_JOBS:-8}
figures=$(mktemp)
trap 'rm -f "$figures"' EXIT

failed=0
run() {  # run COMMAND...: shows its output, keeps its figures, notes a failure
  set +e
  "$@" 2>&1 | tee /dev/stderr | grep -F '[ figures  ]' >>"$figures"
  local status=${PIPESTATUS[0]}
  set -e
  ((status == 0)) || { echo "FAILED: $*" >>"$figures"; failed=1; }
}

wants() { [[ " ${parts[*]} " == *" $1 "* ]]; }

if wants kill || wants load || wants sweep; then
  cmake --preset default >/dev/null
  cmake --build --preset default -j"$jobs" --target reliability_tests load_tests
  tests=build/default/tests/reliability/reliability_tests
  if wants kill; then
    QOR_KILLS=${QOR_KILLS:-1000} run "$tests" --gtest_filter='KillLoop.*'
  fi
  if wants load; then
    QOR_LOAD_SECONDS=${QOR_LOAD_SECONDS:-300} run build/default/tests/reliability/load_tests
  fi
  if wants sweep; then
    run "$tests" --gtest_filter='FaultSweep.*:FileSystems.*:Secrets.*'
  fi
fi
if wants tsan; then
  cmake --preset tsan >/dev/null
  cmake --build --preset tsan -j"$jobs"
  run build/tsan/tests/reliability/thread_tests --gtest_repeat=20
  ctest --preset tsan -j"$jobs" || { echo "FAILED: ctest --preset tsan" >>"$figures"; failed=1; }
fi
if wants fuzz; then
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz -j"$jobs"
  # A copy of the targets, so that a rebuild meanwhile does not disturb the run.
  rm -rf build/fuzz-long/fuzz
  mkdir -p build/fuzz-long/fuzz
  cp build/fuzz/fuzz/fuzz_* build/fuzz-long/fuzz/
  rm -rf build/fuzz-long/seeds
  cp -r build/fuzz/seeds build/fuzz-long/
  QOR_FUZZ_BUILD=build/fuzz-long QOR_FUZZ_JOBS=${QOR_FUZZ_JOBS:-6} \
    scripts/fuzz.sh time "${QOR_FUZZ_SECONDS:-30}" | tee -a "$figures" || failed=1
  QOR_FUZZ_BUILD=build/fuzz-long QOR_FUZZ_JOBS=${QOR_FUZZ_JOBS:-6} \
    scripts/fuzz.sh runs "${QOR_FUZZ_RUNS:-10000000}" | tee -a "$figures" || failed=1
fi
echo "=== figures"
cat "$figures"
exit "$failed"

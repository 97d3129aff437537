#!/usr/bin/env bash
# Builds everything and runs the whole test suite twice (plain, and under
# AddressSanitizer + UndefinedBehaviorSanitizer), then the fuzz targets for a
# bounded time, builds and checks the Debian package, and checks that the
# benchmarks build.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
jobs=$(nproc); ((jobs > 8)) && jobs=8
for preset in default asan; do
  echo "=== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j"$jobs"
  ctest --preset "$preset" -j"$jobs"
done
echo "=== fuzz"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j"$jobs"
for f in build/fuzz/fuzz/fuzz_*; do
  [[ -x $f ]] || continue
  corpus="build/fuzz/corpus/$(basename "$f")"
  mkdir -p "$corpus"
  seeds="fuzz/seeds/$(basename "$f")"
  [[ -d $seeds ]] || seeds=""
  "$f" -max_total_time="${QOR_FUZZ_SECONDS:-30}" -print_final_stats=0 "$corpus" $seeds 2>&1 | tail -n 3
done
echo "=== package"
scripts/package.sh
echo "=== bench (build only)"
cmake --preset bench >/dev/null
cmake --build --preset bench -j"$jobs"
echo "all tests passed"

#!/usr/bin/env bash
# Builds everything and runs the whole test suite twice (plain, and under
# AddressSanitizer + UndefinedBehaviorSanitizer), then the fuzz targets for a
# bounded time, checks that the benchmarks build, and builds the 32-bit
# Windows DLL with its tests and runs them under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
jobs=$(nproc)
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
echo "=== bench (build only)"
cmake --preset bench >/dev/null
cmake --build --preset bench -j"$jobs"
echo "=== win32 (tests under Wine)"
cmake --preset win32 >/dev/null
cmake --build --preset win32 -j"$jobs"
# A private Wine prefix whose server is started first and kept running until
# the end: parallel first starts of Wine in a fresh prefix hang, and a server
# that ends between two tests costs the next one seconds to start again.
export WINEPREFIX="$PWD/build/win32/wineprefix" WINEDEBUG=-all
wineserver -p &  # (it stays in the foreground otherwise)
trap 'wineserver -k 2>/dev/null || true' EXIT
wineboot -i >/dev/null 2>&1
ctest --preset win32 -j"$jobs"
echo "all tests passed"

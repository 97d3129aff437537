#!/usr/bin/env bash
# Builds everything and runs the whole test suite twice (plain, and under
# AddressSanitizer + UndefinedBehaviorSanitizer), the suites that share the
# store between threads under ThreadSanitizer, then the fuzz targets over
# their seeds and for a bounded time, builds and checks the Debian package,
# checks that the benchmarks build, and builds the 32-bit Windows DLL with
# its tests and runs them under Wine. QOR_JOBS sets the build's parallel jobs
# (default: the processors, at most 8).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
jobs=$(nproc); ((jobs > 8)) && jobs=8
jobs=${QOR_JOBS:-$jobs}
for preset in default asan; do
  echo "=== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j"$jobs"
  ctest --preset "$preset" -j"$jobs"
done
echo "=== tsan"
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j"$jobs"
ctest --preset tsan -j"$jobs"
echo "=== fuzz"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j"$jobs"
# Every committed seed once, then each target for a bounded time, several at once.
scripts/fuzz.sh replay
scripts/fuzz.sh time "${QOR_FUZZ_SECONDS:-30}"
echo "=== package"
scripts/package.sh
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
mkdir -p "$WINEPREFIX"  # (the server of a prefix that does not exist yet does not start)
wineserver -p &  # (it stays in the foreground otherwise)
trap 'wineserver -k 2>/dev/null || true' EXIT
wineboot -i >/dev/null 2>&1
ctest --preset win32 -j"$jobs"
echo "all tests passed"

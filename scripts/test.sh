#!/usr/bin/env bash
# Builds everything and runs the whole test suite twice (plain, and under
# AddressSanitizer + UndefinedBehaviorSanitizer), the tests whose threads
# share state under ThreadSanitizer, every fuzz target over its seeds, builds
# and checks the Debian package (its Release tree builds the benchmarks too),
# and builds the 32-bit Windows DLL with its tests and runs them under Wine.
# Each stage's time is printed as it ends. The timed fuzzing and the long
# forms of the reliability tests are in scripts/long-tests.sh. QOR_JOBS sets
# the build's parallel jobs (default: the processors, at most 8).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
jobs=$(nproc); ((jobs > 8)) && jobs=8
jobs=${QOR_JOBS:-$jobs}
stage_name="" stage_start=$SECONDS
stage() {  # stage NAME: ends the stage under way (printing its time) and starts NAME
  [[ -n $stage_name ]] && echo "=== $stage_name: $((SECONDS - stage_start)) s"
  stage_name=$1 stage_start=$SECONDS
  [[ -n $stage_name ]] && echo "=== $stage_name"
  return 0
}
stage demo
scripts/demo.sh >/dev/null
for preset in default asan; do
  stage "$preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j"$jobs"
  ctest --preset "$preset" -j"$jobs"
done
stage tsan
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j"$jobs"
ctest --preset tsan -j"$jobs"
stage "fuzz (seed replay)"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j"$jobs"
scripts/fuzz.sh replay
stage "package and benchmarks (build)"
QOR_PACKAGE_BENCH=ON scripts/package.sh
stage "win32 (tests under Wine)"
# The README's Windows blocks as written: the build, a private Wine prefix
# whose server is started first and kept running (parallel first starts of
# Wine in a fresh prefix hang, and a server that ends between two tests
# costs the next one seconds to start again), the unit suite; then the C
# example against the import library, in a directory whose include/ and
# build/ are the source's.
trap 'WINEPREFIX="$PWD/build/win32/wineprefix" wineserver -k 2>/dev/null || true' EXIT
tests/support/readme_blocks.sh run README.md win32
example=$(mktemp -d)
ln -s "$PWD/include" "$example/include" && ln -s "$PWD/build" "$example/build"
tests/support/readme_blocks.sh example README.md >"$example/example.c"
(cd "$example" && export WINEPREFIX="$OLDPWD/build/win32/wineprefix" WINEDEBUG=-all &&
  mkdir -p "$WINEPREFIX" && { wineserver -p & } && wineboot -i >/dev/null 2>&1 &&
  "$OLDPWD/tests/support/readme_blocks.sh" run "$OLDPWD/README.md" win32-example &&
  wineserver -k)
rm -rf "$example"
stage ""
echo "all tests passed"

#!/usr/bin/env bash
# Runs every libFuzzer target of build/fuzz (configured and built by the
# caller, preset "fuzz") over its committed seeds in fuzz/seeds/<target>/
# and the seeds the build copied from the tests' files into
# <build>/seeds/<target>/, several targets at once, and prints one line per target with the number of
# executions. Exits non-zero when any target finds a fault or fails to start.
#
#   scripts/fuzz.sh replay        each seed once (no mutation)
#   scripts/fuzz.sh time SECONDS  each target for SECONDS of mutation
#   scripts/fuzz.sh runs N        each target for N executions
#
# QOR_FUZZ_JOBS sets how many targets run at once (default: the smaller of 6
# and the number of processors). QOR_FUZZ_BUILD names another build folder
# (default build/fuzz; a long run may use a copy, so that rebuilding meanwhile
# does not disturb it). Logs, the grown corpus and any crashing input are kept
# in that folder under {logs,corpus,artifacts}/<target>.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:?usage: scripts/fuzz.sh replay | time SECONDS | runs N}
amount=${2:-}
case $mode in
  replay) args=(-runs=0) ;;
  time) args=(-max_total_time="${amount:?seconds}") ;;
  runs) args=(-runs="${amount:?number of runs}") ;;
  *) echo "unknown mode $mode" >&2; exit 2 ;;
esac
cpus=$(nproc)
jobs=${QOR_FUZZ_JOBS:-$((cpus < 6 ? cpus : 6))}
targets=()
build=${QOR_FUZZ_BUILD:-build/fuzz}
export build
for f in "$build"/fuzz/fuzz_*; do [[ -x $f && -f $f ]] && targets+=("$(basename "$f")"); done
((${#targets[@]})) || { echo "no fuzz targets in $build/fuzz" >&2; exit 2; }
mkdir -p "$build/logs"

run_one() {
  local t=$1; shift
  local seeds=fuzz/seeds/$t corpus=$build/corpus/$t artifacts=$build/artifacts/$t/
  local log=$build/logs/$t.log
  [[ -d $seeds ]] || { echo "$t: no seed corpus in $seeds" >&2; return 1; }
  local all_seeds=("$seeds")
  [[ -d $build/seeds/$t ]] && all_seeds+=("$build/seeds/$t")
  mkdir -p "$corpus" "$artifacts"
  local dirs=("$corpus" "${all_seeds[@]}")
  [[ $1 == -runs=0 ]] && dirs=("${all_seeds[@]}")  # a replay neither grows nor reads the corpus
  local start=$SECONDS rc=0
  "$build/fuzz/$t" "$@" -print_final_stats=1 -artifact_prefix="$artifacts" "${dirs[@]}" \
    >"$log" 2>&1 || rc=$?
  local runs
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  if ((rc != 0)); then
    echo "$t: FAILED (exit $rc) after ${runs:-?} executions; see $log"
    tail -n 30 "$log" | sed "s/^/  $t| /"
    return 1
  fi
  echo "$t: ${runs:-?} executions in $((SECONDS - start)) s, $(find "${all_seeds[@]}" -maxdepth 1 -type f | wc -l) seeds, no findings"
}
export -f run_one

printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ {} "${args[@]}"

#!/usr/bin/env bash
# The README's command blocks that the build tree can run, run as written
# (tests/support/readme_blocks.sh): first the check that every ```sh block is
# tagged with the runner that runs it, that the first block holds the two
# commands that set everything up, and that scripts/test.sh runs the
# commands of the `ci` blocks; then the `source` blocks in a
# directory whose include/ and build/default are the source's and this
# build's, with the README's C example as example.c (left out in a sanitizer
# build, whose library a plain cc cannot link); then the `tool` blocks with
# this build's qorcfg first on PATH, after `qorcfg init /etc/qor`, in a mount
# namespace where /etc lies under a scratch overlay (skipped, exit 77, where
# that cannot be had).
# Usage: readme_blocks_test.sh SOURCE BUILD WORK SANITIZED(ON|OFF)
set -euo pipefail
src=$1 build=$2 work=$3 sanitized=$4
blocks=$src/tests/support/readme_blocks.sh readme=$src/README.md
"$blocks" check "$readme"
# The README opens with the two commands that set everything up.
first=$(awk '/^```sh$/ { inside = 1; next } inside && /^```$/ { exit } inside { print $1 }' "$readme")
[[ $first == $'scripts/demo.sh\nscripts/test.sh' ]] ||
  { echo "README: the first block is not scripts/demo.sh and scripts/test.sh: $first"; exit 1; }
# The `ci` blocks are what CI runs: scripts/test.sh itself, or a script it runs.
while read -r command _; do
  [[ -z $command || $command == \#* || $command == scripts/test.sh ]] && continue
  grep -v '^ *#' "$src/scripts/test.sh" | grep -qE "(^|[ =])$command( |$)" ||
    { echo "README: $command (a ci block) is not run by scripts/test.sh"; exit 1; }
done < <("$blocks" print "$readme" ci)
rm -rf "$work" && mkdir -p "$work/source/build" "$work/tool"
if [[ $sanitized != ON ]]; then
  (cd "$work/source" && ln -s "$src/include" include && ln -s "$build" build/default &&
    "$blocks" example "$readme" >example.c && "$blocks" run "$readme" source)
fi
export PATH="$build/cli:$PATH"
unset QOR_REGISTRY
cd "$work/tool"
# As on a machine set up by the administrator's quick start.
"$src/tests/support/in_overlay.sh" "$work/overlay" /etc -- \
  bash -c 'qorcfg init /etc/qor >/dev/null && exec "$@"' tool "$blocks" run "$readme" tool

#!/usr/bin/env bash
# Builds qorcfg and runs it against a demo store in ./demo: a hive file and a
# configuration directory of its own; sets and reads a few values and prints
# the store file.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j"$(nproc)" --target qorcfg >/dev/null
q=build/default/cli/qorcfg
rm -rf demo && mkdir -p demo
export QOR_REGISTRY="$PWD/demo/registry.reg"
set -x
$q init "$PWD/demo/cfg"
$q where
$q set QORVersion 1.5
$q set BuildNo 812
$q set ServerName "mail.example.com"
$q get ServerName
$q list
$q hive list
set +x
echo "--- demo/cfg/QOR.cfg:"
cat -A demo/cfg/QOR.cfg

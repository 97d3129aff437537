#!/usr/bin/env bash
# Builds qorcfg (only the tool, in build/demo, after installing only what
# that needs: scripts/deps.sh demo) and runs it against a demo store in
# ./demo: a hive file and a configuration directory of its own; sets, reads
# and removes a few values and prints the store file.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh demo
cmake -B build/demo -DCMAKE_BUILD_TYPE=Release -DQOR_BUILD_TESTS=OFF -DQOR_WERROR=ON >/dev/null
cmake --build build/demo -j"$(nproc)" --target qorcfg >/dev/null
q=build/demo/cli/qorcfg
rm -rf demo && mkdir -p demo
export QOR_REGISTRY="$PWD/demo/registry.reg"
set -x
$q init "$PWD/demo/cfg"
$q where
$q set QORVersion 1.5
$q set BuildNo 812
$q set ServerName "mail.example.com"
$q get ServerName
$q set Obsolete yes
$q unset Obsolete
$q list
$q hive list
set +x
echo "--- demo/cfg/QOR.cfg:"
cat -A demo/cfg/QOR.cfg

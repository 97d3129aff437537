#!/usr/bin/env bash
# Builds qorcfg (only the tool, in build/demo, after installing only what
# that needs: scripts/deps.sh demo) and runs it against a demo store in
# ./demo: a hive file and a configuration directory of its own; sets, reads
# and removes a few values and prints the store file.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh demo
cmake -B build/demo -DCMAKE_BUILD_TYPE=Release -DQOR_BUILD_TESTS=OFF -DQOR_WERROR=ON >/dev/null
# The static tool links libcrypto's archive, whose DSO loader and socket code
# make the linker warn about dlopen, getaddrinfo and gethostbyname: those
# warnings are told in one line; any other output of the build is shown.
log=$(cmake --build build/demo -j"$(nproc)" --target qorcfg 2>&1 >/dev/null) ||
  { echo "$log" >&2; exit 1; }
others=$(grep -vE 'libcrypto\.a\(libcrypto-lib-(dso_dlfcn|bio_addr|bio_sock)\.o\): in function|statically linked applications requires at runtime' <<<"$log" || true)
[[ -z $others ]] || echo "$others" >&2
[[ $log == *"statically linked applications"* ]] &&
  echo "(the linker's warnings about dlopen, getaddrinfo and gethostbyname are libcrypto's: the tool never calls them)"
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

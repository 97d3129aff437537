#!/usr/bin/env bash
# Installs the Debian packages a build needs when any is missing. Without an
# argument: everything scripts/test.sh uses: the native tool chain and
# libraries (libcurl and nlohmann-json for the etcd client, libsystemd for
# the service's notifications), etcd itself, server and client, for the tests
# of the sync, and the Windows tool chain (the mingw-w64 cross compilers and
# Wine, whose 32-bit part needs the i386 architecture). With `demo`: only
# what scripts/demo.sh needs to build qorcfg on Linux (no tests, benchmarks,
# fuzzers, etcd or Windows build).
set -euo pipefail
SUDO=""; [[ $(id -u) -ne 0 ]] && SUDO=sudo
demo=(g++ cmake make pkg-config libssl-dev libcli11-dev libcurl4-openssl-dev nlohmann-json3-dev
      libsystemd-dev)
case ${1:-all} in
  demo) wanted=("${demo[@]}") ;;
  all) wanted=("${demo[@]}" libgtest-dev libbenchmark-dev libsqlite3-dev clang dpkg-dev file
               etcd-server etcd-client mingw-w64 wine wine32:i386) ;;
  *) echo "usage: scripts/deps.sh [demo|all]" >&2; exit 2 ;;
esac
need=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || need+=("$p")
done
if ((${#need[@]})); then
  echo "installing: ${need[*]}"
  if [[ " ${need[*]} " == *:i386* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    $SUDO dpkg --add-architecture i386
  fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need[@]}"
fi

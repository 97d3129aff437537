#!/usr/bin/env bash
# Installs the Debian packages the build needs when any is missing: the
# native tool chain and libraries (libcurl and nlohmann-json for the etcd
# client, and etcd itself, server and client, for the tests of the sync), and
# the Windows tool chain (the mingw-w64 cross compilers and Wine, whose 32-bit
# part needs the i386 architecture).
set -euo pipefail
SUDO=""; [[ $(id -u) -ne 0 ]] && SUDO=sudo
need=()
for p in g++ cmake make libssl-dev libcli11-dev libgtest-dev libbenchmark-dev libsqlite3-dev clang \
         pkg-config dpkg-dev file libcurl4-openssl-dev nlohmann-json3-dev etcd-server etcd-client \
         mingw-w64 wine wine32:i386; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || need+=("$p")
done
if ((${#need[@]})); then
  echo "installing: ${need[*]}"
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    $SUDO dpkg --add-architecture i386
  fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need[@]}"
fi

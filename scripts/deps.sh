#!/usr/bin/env bash
# Installs the Debian packages the build needs when any is missing.
set -euo pipefail
need=()
for p in g++ cmake make libssl-dev libcli11-dev libgtest-dev libbenchmark-dev libsqlite3-dev clang \
  pkg-config dpkg-dev file; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || need+=("$p")
done
if ((${#need[@]})); then
  echo "installing: ${need[*]}"
  SUDO=""; [[ $(id -u) -ne 0 ]] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need[@]}"
fi

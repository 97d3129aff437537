#!/usr/bin/env bash
# Runs a command in a mount namespace of its own where each directory named
# lies under an overlay whose changes go to a scratch directory, so that the
# command may install packages, write /etc/qor and the like as written,
# and the machine sees none of it. Needs root (and overlayfs); exits 77 (a
# skip) without them.
# Usage: in_overlay.sh SCRATCH DIR... -- COMMAND [ARG...]
set -euo pipefail
scratch=$1
shift
dirs=()
while (($#)) && [[ $1 != -- ]]; do dirs+=("$1"); shift; done
shift
if [[ $(id -u) -ne 0 ]] || ! command -v unshare >/dev/null; then
  echo "not root, or no unshare: not run"
  exit 77
fi
mkdir -p "$scratch"
mounts=""
for d in "${dirs[@]}"; do
  name=${d//\//_}
  mkdir -p "$scratch/upper$name" "$scratch/work$name"
  mounts+="mount -t overlay overlay -o lowerdir=$d,upperdir=$scratch/upper$name,workdir=$scratch/work$name $d && "
done
exec unshare --mount --propagation private bash -c "${mounts}exec \"\$@\"" in_overlay "$@"

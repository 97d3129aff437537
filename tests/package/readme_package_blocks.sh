#!/usr/bin/env bash
# Runs the README's `package` blocks as written (tests/support/readme_blocks.sh)
# against the packages in SOURCE/build/deb: in a mount namespace where /usr,
# /etc and /var lie under scratch overlays, so that `sudo dpkg -i` really
# installs them and `qorcfg init /etc/qor` really writes there, and the
# machine keeps none of it. The commands that need a running systemd or a
# password stand in through tests/package/shims (sudo runs its command;
# systemctl starts the unit's ExecStart and checks that it keeps serving;
# journalctl shows what the service logged). The blocks run in a directory
# whose build/ is the source's, with the README's C example as example.c.
# Exits 77 (a skip) where the namespace cannot be had.
# Usage: readme_package_blocks.sh SOURCE
set -euo pipefail
src=$(cd "$1" && pwd)
work=$(mktemp -d) && trap 'rm -rf "$work"' EXIT
mkdir -p "$work/run" "$work/state"
ln -s "$src/build" "$work/run/build"
"$src/tests/support/readme_blocks.sh" example "$src/README.md" >"$work/run/example.c"
cd "$work/run"
export QOR_SHIM_STATE=$work/state PATH="$src/tests/package/shims:$PATH"
unset QOR_REGISTRY
"$src/tests/support/in_overlay.sh" "$work/overlay" /usr /etc /var -- bash -c '
  rc=0
  "$1/tests/support/readme_blocks.sh" run "$1/README.md" package || rc=$?
  [[ -f $QOR_SHIM_STATE/pid ]] && kill "$(cat "$QOR_SHIM_STATE/pid")" 2>/dev/null
  exit $rc' readme "$src"

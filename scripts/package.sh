#!/usr/bin/env bash
# Builds the Debian package build/deb/qorcfgapi_VERSION_ARCH.deb (a Release
# build for /usr with Debian's build flags, packed by CPack) and checks it: the
# files callers and administrators need are in it, it depends on the shared
# libraries its programs load, and its systemd unit passes
# `systemd-analyze verify`. With QOR_PACKAGE_BENCH=ON the same tree builds the
# benchmarks as well (they are not packed), so that CI builds them without a
# tree of their own.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc); ((jobs > 8)) && jobs=8
# Debian's hardening flags (stack protector, fortified calls, read-only
# relocations), as its own packages are built; they take effect when build/deb
# is first configured.
eval "$(dpkg-buildflags --export=sh)"
export CFLAGS="$CFLAGS $CPPFLAGS" CXXFLAGS="$CXXFLAGS $CPPFLAGS"
cmake -B build/deb -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DQOR_BUILD_TESTS=OFF \
  -DQOR_BUILD_BENCH="${QOR_PACKAGE_BENCH:-OFF}" -DQOR_WERROR="${QOR_WERROR:-ON}" >/dev/null
cmake --build build/deb -j"$jobs"
rm -f build/deb/qorcfgapi_*.deb
(cd build/deb && cpack -G DEB >cpack.log 2>&1) || { cat build/deb/cpack.log; exit 1; }
deb=$(echo build/deb/qorcfgapi_*.deb)
contents=$(dpkg-deb -c "$deb" | awk '{ $1 = $2 = $3 = $4 = $5 = ""; print substr($0, 6) }')
expect=('^\./usr/bin/qorcfg$' '/libQORCfgApi\.so\.1 -> libQORCfgApi\.so\.1\.' '/libQORCfgApi\.so -> '
  '^\./usr/include/QORCfgApi/QOR_api\.h$' '/pkgconfig/qorcfgapi\.pc$'
  '/cmake/QORCfgApi/QORCfgApiConfig\.cmake$' '/cmake/QORCfgApi/QORCfgApiConfigVersion\.cmake$'
  '^\./usr/lib/systemd/system/qorcfg-serve\.service$' '^\./etc/default/qorcfg-serve$'
  '^\./usr/lib/systemd/system/qorcfg-sync\.service$' '^\./etc/default/qorcfg-sync$'
  '^\./etc/logrotate\.d/qorcfgapi$')
[[ -f cli/qorcfg.1 ]] && expect+=('^\./usr/share/man/man1/qorcfg\.1')
[[ -f cli/qorcfg.bash ]] && expect+=('^\./usr/share/bash-completion/completions/qorcfg$')
# A static qorcfg hands every command but a get to the full tool.
[[ -e build/deb/libexec/qorcfg/qorcfg ]] && expect+=('^\./usr/libexec/qorcfg/qorcfg$')
# ... and `sync` and `publish` to the sync program, which libcurl needs.
[[ -e build/deb/libexec/qorcfg/qorcfg-sync ]] && expect+=('^\./usr/libexec/qorcfg/qorcfg-sync$')
bad=0
for e in "${expect[@]}"; do
  grep -qE -- "$e" <<<"$contents" || { echo "$deb lacks $e"; bad=1; }
done
depends=$(dpkg-deb -f "$deb" Depends)
for d in libc6 libssl3 libcurl4; do
  [[ $depends =~ (^|, )$d( |,|$) ]] || { echo "$deb does not depend on $d: $depends"; bad=1; }
done
tree=$(mktemp -d) && trap 'rm -rf "$tree"' EXIT
dpkg-deb -x "$deb" "$tree"
# The packed tool finds the rest of itself (a command it does not answer alone).
"$tree/usr/bin/qorcfg" --version >/dev/null || { echo "the packed qorcfg does not run"; bad=1; }
# ... the cluster's commands too: a sync of a cluster that is not there ends with 8 (no answer).
rc=0
"$tree/usr/bin/qorcfg" sync --endpoints http://127.0.0.1:9 --prefix /qor/ --store "$tree/QOR.cfg" \
  --once 2>/dev/null || rc=$?
((rc == 8)) || { echo "the packed qorcfg sync does not run (exit $rc)"; bad=1; }
if command -v systemd-analyze >/dev/null; then
  # The units name their program under /usr/bin; verify them against the unpacked one.
  for unit in qorcfg-serve qorcfg-sync; do
    sed "s|ExecStart=/usr/bin/|ExecStart=$tree/usr/bin/|" "$tree/usr/lib/systemd/system/$unit.service" \
      >"$tree/$unit.service"
    complaints=$(systemd-analyze verify --man=no "$tree/$unit.service" 2>&1) || bad=1
    [[ -z $complaints ]] || { echo "$complaints"; bad=1; }
  done
fi
((bad == 0)) || exit 1
echo "$deb: Depends: $depends"

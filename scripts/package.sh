#!/usr/bin/env bash
# Builds the Debian packages in build/deb (a Release build for /usr with
# Debian's build flags, packed by CPack, one package per install component)
# and checks them:
#   libqorcfgapi1     the shared library and its soname link, with the shlibs
#                     that packages built against it depend through
#   libqorcfgapi-dev  headers, link-time name, CMake package, pkg-config file;
#                     depends on exactly this libqorcfgapi1
#   qorcfg            the tool and its sync program, the qorcfg-serve and
#                     qorcfg-sync units (each passes systemd-analyze verify),
#                     their options files and the log rotation as conffiles,
#                     manual page and completion
# Each holds a copyright file in Debian's machine-readable form, no package
# holds another's files, and each depends on the shared libraries its
# programs load. With QOR_PACKAGE_BENCH=ON the same tree builds the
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
rm -f build/deb/*.deb
(cd build/deb && cpack -G DEB >cpack.log 2>&1) || { cat build/deb/cpack.log; exit 1; }
bad=0
deb_of() { # deb_of PACKAGE: its file, or nothing
  compgen -G "build/deb/${1}_*.deb" | head -n1
}
contents_of() { dpkg-deb -c "$1" | awk '{ $1 = $2 = $3 = $4 = $5 = ""; print substr($0, 6) }'; }
expect_in() { # expect_in PACKAGE PATTERN...: every pattern matches a file of PACKAGE
  local package=$1 deb contents e
  shift
  deb=$(deb_of "$package")
  [[ -n $deb ]] || { echo "no package $package"; bad=1; return; }
  contents=$(contents_of "$deb")
  for e in "$@" '^\./usr/share/doc/'"$package"'/copyright$'; do
    grep -qE -- "$e" <<<"$contents" || { echo "$package lacks $e"; bad=1; }
  done
}
expect_in libqorcfgapi1 '/libQORCfgApi\.so\.1 -> libQORCfgApi\.so\.1\.' '/libQORCfgApi\.so\.1\.[0-9.]+$'
expect_in libqorcfgapi-dev '/libQORCfgApi\.so -> ' '^\./usr/include/QORCfgApi/QOR_api\.h$' \
  '^\./usr/include/QORCfgApi/QOR_version\.h$' '/pkgconfig/qorcfgapi\.pc$' \
  '/cmake/QORCfgApi/QORCfgApiConfig\.cmake$' '/cmake/QORCfgApi/QORCfgApiConfigVersion\.cmake$'
tool=('^\./usr/bin/qorcfg$' '^\./usr/lib/systemd/system/qorcfg-serve\.service$'
  '^\./etc/default/qorcfg-serve$' '^\./usr/lib/systemd/system/qorcfg-sync\.service$'
  '^\./etc/default/qorcfg-sync$' '^\./etc/logrotate\.d/qorcfgapi$')
[[ -f cli/qorcfg.1 ]] && tool+=('^\./usr/share/man/man1/qorcfg\.1')
[[ -f cli/qorcfg.bash ]] && tool+=('^\./usr/share/bash-completion/completions/qorcfg$')
# A static qorcfg hands every command but a get to the full tool.
[[ -e build/deb/libexec/qorcfg/qorcfg ]] && tool+=('^\./usr/libexec/qorcfg/qorcfg$')
# ... and `sync` and `publish` to the sync program, which libcurl needs.
[[ -e build/deb/libexec/qorcfg/qorcfg-sync ]] && tool+=('^\./usr/libexec/qorcfg/qorcfg-sync$')
expect_in qorcfg "${tool[@]}"
((bad == 0)) || exit 1

lib=$(deb_of libqorcfgapi1) dev=$(deb_of libqorcfgapi-dev) cli=$(deb_of qorcfg)
version=$(dpkg-deb -f "$lib" Version)
# No file in two packages (dpkg would refuse to install them side by side).
shared=$(for d in "$lib" "$dev" "$cli"; do contents_of "$d" | grep -v '/$'; done | sort | uniq -d)
[[ -z $shared ]] || { echo "in more than one package: $shared"; bad=1; }
for d in "$lib" "$dev" "$cli"; do
  dpkg-deb --fsys-tarfile "$d" | tar -xOf - --wildcards './usr/share/doc/*/copyright' |
    grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    { echo "$d: the copyright file is not in Debian's machine-readable form"; bad=1; }
done
depends_on() { # depends_on DEB PACKAGE...
  local deb=$1 depends p
  shift
  depends=$(dpkg-deb -f "$deb" Depends)
  for p in "$@"; do
    [[ $depends =~ (^|, )$p( |,|$) ]] || { echo "$deb does not depend on $p: $depends"; bad=1; }
  done
}
depends_on "$lib" libc6 libssl3
depends_on "$cli" libc6 libcurl4
[[ $(dpkg-deb -f "$dev" Depends) == *"libqorcfgapi1 (= $version)"* ]] ||
  { echo "$dev does not depend on libqorcfgapi1 (= $version)"; bad=1; }
dpkg-deb --ctrl-tarfile "$lib" | tar -xOf - ./shlibs | grep -q '^libQORCfgApi 1 libqorcfgapi1' ||
  { echo "$lib declares no shlibs for libQORCfgApi.so.1"; bad=1; }
dpkg-deb --ctrl-tarfile "$lib" | tar -xOf - ./triggers | grep -qx 'activate-noawait ldconfig' ||
  { echo "$lib does not trigger ldconfig"; bad=1; }
dpkg-deb --ctrl-tarfile "$cli" | tar -xOf - ./conffiles | grep -qx /etc/default/qorcfg-serve ||
  { echo "$cli: /etc/default/qorcfg-serve is not a conffile"; bad=1; }
# A dynamic full tool (for libsystemd's sd_notify) brings its libraries.
if [[ -e build/deb/libexec/qorcfg/qorcfg ]] && ldd build/deb/libexec/qorcfg/qorcfg 2>/dev/null |
  grep -q libsystemd; then
  depends_on "$cli" libsystemd0
fi

tree=$(mktemp -d) && trap 'rm -rf "$tree"' EXIT
for d in "$lib" "$dev" "$cli"; do dpkg-deb -x "$d" "$tree"; done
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
for d in "$lib" "$dev" "$cli"; do echo "$d: Depends: $(dpkg-deb -f "$d" Depends)"; done
# The README's blocks for administrators and C developers, as written,
# against these packages (in a mount namespace of overlays; skipped where it
# cannot be had).
rc=0
tests/package/readme_package_blocks.sh . || rc=$?
((rc == 0 || rc == 77)) || exit 1

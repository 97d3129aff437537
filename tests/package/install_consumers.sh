#!/usr/bin/env bash
# Installs the build tree BUILD into a staging directory below WORK (with
# another prefix than it was configured for), checks that every part is in
# place (the unit naming the prefix installed to, each package's copyright
# file), and builds and runs the README's C example against the staged tree
# twice: as a CMake project using find_package(QORCfgApi), and by hand with
# the flags of `pkg-config --cflags --libs qorcfgapi`.
# Exits 77 (a skip) after the first when PKG_CONFIG is not a program.
# Usage: install_consumers.sh BUILD WORK SOURCE CMAKE CC PKG_CONFIG [CFLAGS]
set -euo pipefail
build=$1 work=$2 src=$3 cmake=$4 cc=$5 pkgconfig=$6 cflags=${7:-}
unset LD_LIBRARY_PATH DESTDIR PKG_CONFIG_PATH
rm -rf "$work" && mkdir -p "$work" && cd "$work"
stage=$work/stage prefix=/opt/qorcfgapi
root=$stage$prefix
expected="ServerName=mail.example.com (16 characters)"

DESTDIR=$stage "$cmake" --install "$build" --prefix "$prefix" >install.log
pc=$(find "$root" -name qorcfgapi.pc)
libdir=$(dirname "$(dirname "$pc")")
# A tree configured for /usr puts its configuration files in /etc.
etc=$root/etc
[[ -d $stage/etc ]] && etc=$stage/etc
missing=0
for f in "$libdir/libQORCfgApi.so.1" "$libdir/libQORCfgApi.so" include/QORCfgApi/QOR_api.h \
  include/QORCfgApi/QORCfgApi.h bin/qorcfg "$libdir/cmake/QORCfgApi/QORCfgApiConfig.cmake" \
  "$libdir/cmake/QORCfgApi/QORCfgApiConfigVersion.cmake" lib/systemd/system/qorcfg-serve.service \
  "$etc/default/qorcfg-serve" "$etc/logrotate.d/qorcfgapi"; do
  [[ $f == /* ]] || f=$root/$f
  [[ -e $f ]] || { echo "not installed: ${f#"$stage"}"; missing=1; }
done
[[ -f $src/cli/qorcfg.1 ]] && ! compgen -G "$root/share/man/man1/qorcfg.1*" >/dev/null &&
  { echo "no man page"; missing=1; }
[[ -f $src/cli/qorcfg.bash && ! -e $root/share/bash-completion/completions/qorcfg ]] &&
  { echo "no bash completion"; missing=1; }
[[ $(readlink "$libdir/libQORCfgApi.so.1") == libQORCfgApi.so.1.* ]] || { echo "no soname link"; missing=1; }
for p in libqorcfgapi1 libqorcfgapi-dev qorcfg; do
  grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/$' \
    "$root/share/doc/$p/copyright" 2>/dev/null || { echo "no copyright file of $p"; missing=1; }
done
# The unit names the program and the options file of the prefix installed to.
unit=$root/lib/systemd/system/qorcfg-serve.service
etc_in_unit=${etc#"$stage"}
for line in "ExecStart=$prefix/bin/qorcfg serve --options-file $etc_in_unit/default/qorcfg-serve" \
  "EnvironmentFile=-$etc_in_unit/default/qorcfg-serve" 'ExecReload=/bin/kill -HUP $MAINPID'; do
  grep -qxF -- "$line" "$unit" 2>/dev/null || { echo "the unit lacks: $line"; missing=1; }
done
((missing == 0)) || { sed "s|$stage||" install.log; exit 1; }
"$root/bin/qorcfg" --help >/dev/null

"$cmake" -DREADME="$src/README.md" -DOUT="$work/example.c" -P "$src/tests/support/readme_example.cmake"

echo "--- find_package(QORCfgApi)"
"$cmake" -S "$src/tests/package/consumer" -B cmake-consumer -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_C_FLAGS="$cflags" -DCMAKE_PREFIX_PATH="$root" -DEXAMPLE="$work/example.c" \
  -DEXPECTED_DIR="$libdir/cmake/QORCfgApi" >cmake-consumer.log ||
  { cat cmake-consumer.log; exit 1; }
"$cmake" --build cmake-consumer >>cmake-consumer.log || { cat cmake-consumer.log; exit 1; }
out=$(cmake-consumer/example cmake.cfg)
[[ $out == "$expected" ]] || { echo "find_package consumer printed: $out"; exit 1; }
echo "$out"

echo "--- pkg-config --cflags --libs qorcfgapi"
[[ -x $pkgconfig ]] || { echo "no pkg-config: not tried"; exit 77; }
export PKG_CONFIG_LIBDIR=$libdir/pkgconfig PKG_CONFIG_SYSROOT_DIR=$stage
flags=$("$pkgconfig" --cflags --libs qorcfgapi)
echo "${flags//$stage/}"
# shellcheck disable=SC2086 # the flags are words
"$cc" $cflags -Wall -Wextra -Werror example.c -o pc-example $flags -Wl,-rpath,"$libdir"
out=$(./pc-example pkg-config.cfg)
[[ $out == "$expected" ]] || { echo "pkg-config consumer printed: $out"; exit 1; }
echo "$out"

#!/usr/bin/env bash
# The README's command blocks, run as written. Every ```sh block of the
# README carries, on the line before it, a tag saying where it runs:
#   <!-- run: KIND -->
# and each kind has one runner that runs its blocks in order:
#   ci             .ci/run (scripts/test.sh, whose first stage is scripts/demo.sh)
#   tool           ctest (docs.readme_blocks): the built qorcfg, /etc/qor on a tmpfs
#   source         ctest (docs.readme_blocks): a directory whose include/ and
#                  build/default are the source's and the build's
#   package        scripts/package.sh: the packages installed with dpkg on
#                  overlays of /usr, /etc and /var in a mount namespace
#   win32          scripts/test.sh's Windows stage, in the source directory
#   win32-example  the same stage, in a directory like `source`'s
#   sync-example   ctest (Sync.TheReadmeExampleRunsAsWritten): against the
#                  test's own etcd, with etcdctl and the built qorcfg on PATH
# Usage:
#   readme_blocks.sh check README      every block is tagged with a known kind
#   readme_blocks.sh count README      the blocks of each kind
#   readme_blocks.sh run README KIND   runs the KIND blocks in the current
#                                      directory, each with bash -euo pipefail
#   readme_blocks.sh print README KIND prints the KIND blocks
#   readme_blocks.sh example README    prints the README's C example
set -euo pipefail
kinds=" ci tool source package win32 win32-example sync-example "
what=$1 readme=$2

# Prints each block as "KIND<TAB>LINE<TAB>base64 of its text", one a line.
blocks() {
  awk '
    function flush() { printf "%s\t%d\t", kind, start; printf "%s", text | "base64 -w0"; close("base64 -w0"); printf "\n" }
    inside && /^```$/ { flush(); inside = 0; next }
    inside { text = text $0 "\n"; next }
    /^```sh$/ { inside = 1; start = NR; text = ""; kind = (prev ~ /^<!-- run: [a-z0-9-]+ -->$/) ? prev : "-"
                sub(/^<!-- run: /, "", kind); sub(/ -->$/, "", kind); next }
    { prev = $0 }
  ' "$readme"
}

case $what in
  check)
    bad=0
    while IFS=$'\t' read -r kind line _; do
      [[ $kinds == *" $kind "* ]] || { echo "$readme:$line: a \`\`\`sh block without a known <!-- run: KIND --> tag before it (kinds:$kinds)"; bad=1; }
    done < <(blocks)
    exit $bad ;;
  count)
    blocks | cut -f1 | sort | uniq -c ;;
  run)
    kind=$3 n=0
    while IFS=$'\t' read -r k line text; do
      [[ $k == "$kind" ]] || continue
      n=$((n + 1))
      echo "--- $readme:$line ($kind)"
      base64 -d <<<"$text" >"${TMPDIR:-/tmp}/readme-block.$$"
      cat "${TMPDIR:-/tmp}/readme-block.$$"
      bash -euo pipefail "${TMPDIR:-/tmp}/readme-block.$$" </dev/null ||
        { rc=$?; rm -f "${TMPDIR:-/tmp}/readme-block.$$"; echo "$readme:$line: the block failed ($rc)"; exit 1; }
      rm -f "${TMPDIR:-/tmp}/readme-block.$$"
    done < <(blocks)
    ((n > 0)) || { echo "$readme: no block of kind $kind"; exit 1; }
    echo "$n $kind block(s) of $readme ran" ;;
  print)
    while IFS=$'\t' read -r k _ text; do
      [[ $k == "$3" ]] && base64 -d <<<"$text"
    done < <(blocks)
    exit 0 ;;
  example)
    awk '/^```c$/ { inside = 1; text = ""; next }
         inside && /^```$/ { inside = 0; if (text ~ /int main\(/ && text ~ /#include "QOR_api.h"/ && text !~ /LoadLibraryA/) printf "%s", text; next }
         inside { text = text $0 "\n" }' "$readme" ;;
  *) echo "usage: readme_blocks.sh check|count|run|print|example README [KIND]" >&2; exit 2 ;;
esac

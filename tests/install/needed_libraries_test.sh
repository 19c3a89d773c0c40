#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Fails when a binary needs a shared library that is not on its list. A
# plug-in or module that needs more than it calls stops loading in a GIMP
# whose packages gave such a library a new name (GIMP 3.2 moved gexiv2 to
# libgexiv2-0.16.so.4), although it calls nothing in it.
#   needed_libraries_test.sh BINARY ALLOWED-SONAME-PATTERN...
set -euo pipefail
binary=$1
shift
[ -f "$binary" ] || {
  echo "no binary at $binary" >&2
  exit 1
}
needed=$(readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p')
[ -n "$needed" ] || {
  echo "readelf lists no needed library in $binary" >&2
  exit 1
}
echo "$binary needs:" $needed
bad=0
for lib in $needed; do
  allowed=0
  for a in "$@"; do
    # shellcheck disable=SC2254
    case $lib in $a) allowed=1 ;; esac
  done
  if [ $allowed = 0 ]; then
    echo "$binary needs $lib; it may need only: $*" >&2
    bad=1
  fi
done
exit $bad

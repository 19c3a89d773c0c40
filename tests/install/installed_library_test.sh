#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs the library from a build folder into a temporary DESTDIR and
# builds the examples against it through its pkg-config file alone.
# Arguments: the build folder, the install prefix and libdir it was
# configured with.
set -euo pipefail
build=$1 prefix=$2 libdir=$3
here=$(cd "$(dirname "$0")" && pwd)
dest=$(mktemp -d)
trap 'rm -rf "$dest"' EXIT

DESTDIR=$dest cmake --install "$build" --component library >/dev/null
case $libdir in /*) ;; *) libdir=$prefix/$libdir ;; esac
export PKG_CONFIG_PATH=$dest$libdir/pkgconfig PKG_CONFIG_SYSROOT_DIR=$dest
export PKG_CONFIG_LIBDIR=$PKG_CONFIG_PATH

echo "pkg-config: $(pkg-config --cflags --libs coherence-shock)"
# shellcheck disable=SC2046
g++ -std=c++17 -Wall -Wextra -Werror "$here/example.cpp" -o "$dest/example" \
  $(pkg-config --cflags --libs coherence-shock)
"$dest/example" | tail -n 2
# shellcheck disable=SC2046
gcc -std=c99 -Wall -Wextra -Werror "$here/example.c" -o "$dest/example-c" \
  $(pkg-config --cflags --libs coherence-shock)
"$dest/example-c"

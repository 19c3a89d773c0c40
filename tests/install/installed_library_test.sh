#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs the library from a build folder into a temporary DESTDIR, checks
# that it exports only its public names, and builds the examples against it
# through its pkg-config file alone.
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
bash "$here/exported_symbols_test.sh" "$dest$libdir/libcoherence-shock.a" \
  "$(pkg-config --variable=includedir coherence-shock)"
# The public header alone needs no Boost: only image/image.hpp does.
# shellcheck disable=SC2046
if g++ -std=c++17 -M "$here/example.cpp" $(pkg-config --cflags coherence-shock) |
  grep -q '/boost/'; then
  echo "installed-library: filter/coherence_shock.hpp includes Boost" >&2
  exit 1
fi
# shellcheck disable=SC2046
g++ -std=c++17 -Wall -Wextra -Werror "$here/example.cpp" -o "$dest/example" \
  $(pkg-config --cflags --libs coherence-shock)
"$dest/example" | tail -n 2
# shellcheck disable=SC2046
g++ -std=c++17 -Wall -Wextra -Werror "$here/example_floats.cpp" \
  -o "$dest/example-floats" $(pkg-config --cflags --libs coherence-shock)
"$dest/example-floats"
# shellcheck disable=SC2046
gcc -std=c99 -Wall -Wextra -Werror "$here/example.c" -o "$dest/example-c" \
  $(pkg-config --cflags --libs coherence-shock)
"$dest/example-c"

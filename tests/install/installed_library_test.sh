#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs the library (the runtime and development components) from a
# build folder into a temporary DESTDIR, checks that the static and the
# shared library export only their public names and that the shared one is
# named by its SONAME, and builds the examples against it through its
# pkg-config file alone (the shared library), and one against the static
# archive.
# Arguments: the build folder, the install prefix and libdir it was
# configured with.
set -euo pipefail
build=$1 prefix=$2 libdir=$3
here=$(cd "$(dirname "$0")" && pwd)
dest=$(mktemp -d)
trap 'rm -rf "$dest"' EXIT

for component in runtime library; do
  DESTDIR=$dest cmake --install "$build" --component "$component" >/dev/null
done
case $libdir in /*) ;; *) libdir=$prefix/$libdir ;; esac
export PKG_CONFIG_PATH=$dest$libdir/pkgconfig PKG_CONFIG_SYSROOT_DIR=$dest
export PKG_CONFIG_LIBDIR=$PKG_CONFIG_PATH

echo "pkg-config: $(pkg-config --cflags --libs coherence-shock)"
include=$(pkg-config --variable=includedir coherence-shock)
bash "$here/exported_symbols_test.sh" "$dest$libdir/libcoherence-shock.a" \
  "$include"
bash "$here/exported_symbols_test.sh" "$dest$libdir/libcoherence-shock.so" \
  "$include"
soname=$(objdump -p "$dest$libdir/libcoherence-shock.so" | awk '$1 == "SONAME" { print $2 }')
if [ "$soname" != libcoherence-shock.so.1 ] ||
  [ ! -f "$dest$libdir/$soname" ]; then
  echo "installed-library: the shared library's SONAME is '$soname', or no file has it" >&2
  exit 1
fi
# The programs below find the shared library where it was installed.
export LD_LIBRARY_PATH=$dest$libdir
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
if ! readelf -d "$dest/example-c" | grep -qF '[libcoherence-shock.so.1]'; then
  echo "installed-library: pkg-config's flags did not link the shared library" >&2
  exit 1
fi
"$dest/example-c"
# The static archive, for programs that carry the filter in themselves.
# shellcheck disable=SC2046
g++ -std=c++17 -Wall -Wextra -Werror "$here/example.cpp" -o "$dest/example-static" \
  $(pkg-config --cflags coherence-shock) "$dest$libdir/libcoherence-shock.a" \
  $(pkg-config --static --libs-only-other coherence-shock) -lm
if readelf -d "$dest/example-static" | grep -q 'libcoherence-shock'; then
  echo "installed-library: the static example needs the shared library" >&2
  exit 1
fi
"$dest/example-static" | tail -n 1

#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The GIMP 3 Debian packages as a user of that GIMP gets them: builds them
# from a GIMP 3 build folder, checks them with lintian (no errors allowed),
# installs them with dpkg, finds the GEGL operation without GEGL_PATH, then,
# in the real GIMP 3 with a new profile that holds no plug-in or module of
# the user's, chooses Filters > Enhance > Shock filter... and calls the
# plug-in's procedure (tests/gegl/gimp3_menu_test.cpp with
# SHOCK_FROM_SYSTEM=1), and removes the packages, checking that none of
# their files is left. Runs inside a GIMP 3 root, alone in it, as
# scripts/test-gimp3.sh runs it:
#   scripts/gimp3-chroot.sh run-alone /src/scripts/test-gimp3-packages.sh build-gimp3
# Argument: the build folder, with its tests built; it is configured for
# the /usr prefix, which only changes what is installed, not what is built.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: test-gimp3-packages.sh BUILD-FOLDER}
packages=(gimp3-plugin-coherence-shock gegl-op-coherence-shock
  libcoherence-shock-dev)
op=coherence-shock:shock-filter
start=$SECONDS
installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "ok installed"
}
remove_packages() {
  local p
  for p in "${packages[@]}"; do
    if installed "$p"; then dpkg --purge "$p" >/dev/null; fi
  done
}

if [ "$(id -u)" -ne 0 ]; then
  echo "test-gimp3-packages: installing packages needs root" >&2
  exit 1
fi
# A run that was killed may have left them in the root.
for p in "${packages[@]}"; do
  if installed "$p"; then
    echo "test-gimp3-packages: removing $p, left by an earlier run" >&2
  fi
done
remove_packages

if ! grep -qx 'CMAKE_INSTALL_PREFIX:PATH=/usr' "$build/CMakeCache.txt"; then
  cmake -S . -B "$build" -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
  nice -n 10 cmake --build "$build" -j"$(nproc)" >/dev/null
fi
debs=$(mktemp -d)
cleanup() {
  remove_packages
  rm -rf "$debs"
}
trap cleanup EXIT
(cd "$build" && cpack -G DEB -B "$debs" >/dev/null)
for p in "${packages[@]}"; do
  ls "$debs/${p}_"*.deb >/dev/null 2>&1 || {
    echo "test-gimp3-packages: cpack made no $p" >&2
    ls "$debs" >&2
    exit 1
  }
done
ls "$debs"/*.deb
t_built=$SECONDS

# Whoever installs the plug-in's package gets the menu entry: it brings the
# operation's package of the same build.
plugin_deb=$(ls "$debs"/gimp3-plugin-coherence-shock_*.deb)
version=$(dpkg-deb -f "$plugin_deb" Version)
depends=$(dpkg-deb -f "$plugin_deb" Depends)
if ! grep -qF "gegl-op-coherence-shock (= $version)" <<<"$depends"; then
  echo "test-gimp3-packages: the plug-in's package does not depend on" \
    "gegl-op-coherence-shock (= $version): $depends" >&2
  exit 1
fi

# Debian's package checker: any error fails the test (warnings are shown).
lintian --fail-on error "$debs"/*.deb
t_lintian=$SECONDS

if ! dpkg -i "$debs"/*.deb; then
  apt-get install -f -y
fi
t_installed=$SECONDS

# Where GIMP 3 and GEGL look, by their own pkg-config files.
plugin=$(pkg-config --variable=gimplibdir gimp-3.0)/plug-ins/coherence-shock/coherence-shock
module=$(pkg-config --variable=pluginsdir gegl-0.4)/coherence-shock.so
for f in "$plugin" "$module"; do
  dpkg -S "$f" >/dev/null || {
    echo "test-gimp3-packages: no package installed $f" >&2
    exit 1
  }
done
ops=$(env -u GEGL_PATH gegl --list-all)
if ! grep -qx "$op" <<<"$ops"; then
  echo "test-gimp3-packages: GEGL does not list $op from its system folder" >&2
  exit 1
fi

SHOCK_FROM_SYSTEM=1 "$build/tests/gimp3_menu_tests"
t_used=$SECONDS

files=$(dpkg -L "${packages[@]}")
remove_packages
for p in "${packages[@]}"; do
  if installed "$p"; then
    echo "test-gimp3-packages: $p is still installed" >&2
    exit 1
  fi
done
# Every file the packages held is gone, and the plug-in's own folder.
left=$(while read -r f; do
  if [ -f "$f" ] || [ -L "$f" ]; then echo "$f"; fi
done <<<"$files")
if [ -e "$(dirname "$plugin")" ]; then left="$left $(dirname "$plugin")"; fi
if [ -n "$left" ]; then
  echo "test-gimp3-packages: left after removal: $left" >&2
  exit 1
fi
echo "test-gimp3-packages: packages built, checked, installed, used and" \
  "removed in $((SECONDS - start)) s (build $((t_built - start)) s, lintian" \
  "$((t_lintian - t_built)) s, install $((t_installed - t_lintian)) s, use" \
  "$((t_used - t_installed)) s)"

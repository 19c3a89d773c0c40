#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Remakes docs/menu-gimp3.png and docs/dialog-gimp3-filter.png: GIMP 3's
# Filters > Enhance menu with "Shock filter..." chosen, and the filter's own
# dialog over the canvas, as the menu test drives them in the real GIMP 3
# under Xvfb (tests/gegl/gimp3_menu_test.cpp, in the Debian 13 root made by
# scripts/gimp3-chroot.sh; needs build-gimp3/ from scripts/build-gimp3.sh).
# Run as root.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/gimp3-chroot.sh run sh -c '
  set -e
  cd /src
  cmake --build build-gimp3 --target gimp3_menu_tests >&2
  T=$(mktemp -d /tmp/shock-menu-shots.XXXXXX)
  SHOCK_SCREENSHOT_DIR=$T build-gimp3/tests/gimp3_menu_tests >&2
  cp "$T/menu-gimp3.png" "$T/dialog-gimp3-filter.png" docs/
  rm -rf "$T"'
echo "docs/menu-gimp3.png docs/dialog-gimp3-filter.png"

#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Checks the layout of the C++ sources and headers against .clang-format.
# Left out, because they follow GIMP's GNU style like GIMP's own plug-ins:
# plugin/, the test helper plug-in, and filter/settings.h, the plain-C
# settings table that the plug-ins' code reads. C sources (.c) follow the
# style of GIMP and GEGL too and are not checked.
set -euo pipefail
cd "$(dirname "$0")/.."
excluded='^(plugin/|tests/gimp/shock-test-helper\.cpp$|filter/settings\.h$)'
list_sources() {
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files '*.cpp' '*.hpp' '*.h'
  else # an unpacked tarball: every source outside the build folders
    find . -path './build*' -prune -o -type f \
      \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \) -print | sed 's|^\./||'
  fi
}
mapfile -t files < <(list_sources | grep -Ev "$excluded" | sort)
if [ ${#files[@]} -eq 0 ]; then
  echo "check-format: no sources found" >&2
  exit 1
fi
clang-format --dry-run --Werror "${files[@]}"
echo "check-format: ${#files[@]} files laid out as .clang-format says"

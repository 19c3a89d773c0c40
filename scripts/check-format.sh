#!/usr/bin/env bash
# Checks the layout of the C++ sources and headers against .clang-format.
# Left out, because they follow GIMP's GNU style like GIMP's own plug-ins:
# plugin/, the test helper plug-in, and filter/settings.h, the plain-C
# settings table that the plug-ins' code reads. C sources (.c) follow the
# style of GIMP and GEGL too and are not checked.
set -euo pipefail
cd "$(dirname "$0")/.."
excluded='^(plugin/|tests/gimp/shock-test-helper\.cpp$|filter/settings\.h$)'
mapfile -t files < <(git ls-files '*.cpp' '*.hpp' '*.h' | grep -Ev "$excluded")
clang-format --dry-run --Werror "${files[@]}"
echo "check-format: ${#files[@]} files laid out as .clang-format says"

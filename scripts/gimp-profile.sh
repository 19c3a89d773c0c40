# SPDX-License-Identifier: GPL-3.0-or-later
# Sourced: makes a private GIMP profile in a temporary folder with the
# plug-ins given as arguments installed, and exports GIMP2_DIRECTORY.
make_gimp_profile() {
  GIMP2_DIRECTORY=$(mktemp -d /tmp/gimp-profile.XXXXXX)
  export GIMP2_DIRECTORY
  mkdir -p "$GIMP2_DIRECTORY/plug-ins" "$GIMP2_DIRECTORY/gradients" \
    "$GIMP2_DIRECTORY/swap"
  printf '(swap-path "%s/swap")\n' "$GIMP2_DIRECTORY" >"$GIMP2_DIRECTORY/gimprc"
  local exe name
  for exe in "$@"; do
    name=$(basename "$exe")
    mkdir -p "$GIMP2_DIRECTORY/plug-ins/$name"
    cp "$exe" "$GIMP2_DIRECTORY/plug-ins/$name/$name"
  done
}

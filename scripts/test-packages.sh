#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds the Debian packages from a build folder, checks them with lintian
# (no errors allowed), installs them on this machine with dpkg, filters the sample image through the real GIMP 2.10
# from its system plug-in folder (a fresh private profile with no plug-in
# in it), runs shock-filter from PATH, finds the GEGL operation, checks what
# the installed libraries export, builds programs against the shared one
# and loads it with ctypes as a plug-in would, and removes
# the packages again; the Python package, where built, is imported from
# Debian's Python folder and gives the tool's bytes; the Krita plug-in,
# where built, gives them in the real Krita from its system folder. Needs
# root.
# Argument: the build folder (default build/); it is configured for the
# /usr prefix, which only changes what is installed, not what is built.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
repo=$PWD
# Removed in this order: the shared library's package after its users.
packages=(gimp-plugin-coherence-shock shock-filter libcoherence-shock-dev
  gegl-op-coherence-shock python3-coherence-shock krita-plugin-coherence-shock
  libcoherence-shock1)
installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "ok installed"
}

if [ "$(id -u)" -ne 0 ]; then
  echo "test-packages: SKIPPED, installing packages needs root" >&2
  exit 0
fi
for p in "${packages[@]}"; do
  if installed "$p"; then
    echo "test-packages: $p is already installed; remove it first" >&2
    exit 1
  fi
done

cmake -S . -B "$build" -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
nice -n 10 cmake --build "$build" -j"$(nproc)" >/dev/null
debs=$(mktemp -d)
work=$(mktemp -d)
remove_packages() {
  local p
  for p in "${packages[@]}"; do
    if installed "$p"; then
      dpkg --purge "$p" >/dev/null
    fi
  done
}
cleanup() {
  remove_packages
  rm -rf "$debs" "$work" "${GIMP2_DIRECTORY:-}"
}
trap cleanup EXIT
(cd "$build" && cpack -G DEB -B "$debs" >/dev/null)
ls "$debs"/*.deb

# Debian's package checker: any error fails the test (warnings are shown).
lintian --fail-on error "$debs"/*.deb

if ! dpkg -i "$debs"/*.deb; then
  DEBIAN_FRONTEND=noninteractive apt-get install -f -y
fi

# The tool from PATH, and its man page when it has one.
(cd / && shock-filter --version)
if [ -e docs/shock-filter.1 ]; then
  test -s /usr/share/man/man1/shock-filter.1.gz
fi

# The GEGL operation from GEGL's own plug-in folder.
gegl --info coherence-shock:shock-filter | grep -q "Shock filter"

# The library as a program finds it: pkg-config's own search path. It
# exports only its public names.
libdir=$(pkg-config --variable=libdir coherence-shock)
for library in libcoherence-shock.a libcoherence-shock.so; do
  bash tests/install/exported_symbols_test.sh "$libdir/$library" \
    "$(pkg-config --variable=includedir coherence-shock)"
done
# A C program links the shared library from the runtime package and finds
# it through the loader's cache (the package's ldconfig trigger).
# shellcheck disable=SC2046
gcc -std=c99 -Werror tests/install/example.c -o "$work/example-c" \
  $(pkg-config --cflags --libs coherence-shock)
ldd "$work/example-c" | grep -E "libcoherence-shock\.so\.1 => /"
"$work/example-c"
# What a plug-in over ctypes does: load it by its SONAME and read the
# settings table.
(cd / && /usr/bin/python3 -E -s -B -c '
import ctypes
lib = ctypes.CDLL("libcoherence-shock.so.1")
class Setting(ctypes.Structure):
    _fields_ = [("name", ctypes.c_char_p), ("label", ctypes.c_char_p),
                ("blurb", ctypes.c_char_p), ("default_value", ctypes.c_double)]
first = Setting.in_dll(lib, "shock_settings")
assert first.name == b"sigma", first.name
print("ctypes: shock_settings[0] is", first.name.decode(), first.default_value)
')
for example in example example_floats; do
  # shellcheck disable=SC2046
  g++ -std=c++17 -Werror "tests/install/$example.cpp" -o "$work/$example" \
    $(pkg-config --cflags --libs coherence-shock)
  "$work/$example" | tail -n 1
done

# The Python package from Debian's Python folder (not the build's), where
# it was built: the tool's results on the sample image.
if compgen -G "$debs/python3-coherence-shock_*.deb" >/dev/null; then
  "$build/tools/make_sample" "$work/python-sample.ppm"
  (cd / && /usr/bin/python3 -E -s -B "$repo/python/tests/check_installed.py" \
    "$work/python-sample.ppm")
fi

# The Krita plug-in from Krita's system folder over the system's library
# (the package has no lib/ folder of its own): the tool's bytes in the real
# Krita, headless.
if compgen -G "$debs/krita-plugin-coherence-shock_*.deb" >/dev/null; then
  test ! -e /usr/share/krita/pykrita/coherence_shock_krita/lib
  scripts/test-krita.sh /usr/share/krita/pykrita "$(command -v shock-filter)" \
    "$repo/tests" whole_layer_cases
fi

# GIMP with a fresh profile: the plug-in can only come from the system
# folder.
. scripts/gimp-profile.sh
make_gimp_profile
in="$work/sample.ppm"
gimp_out="$work/gimp.ppm"
tool_out="$work/tool.ppm"
"$build/tools/make_sample" "$in"
script="(let* ((img (car (gimp-file-load RUN-NONINTERACTIVE \"$in\" \"$in\")))
               (drw (car (gimp-image-get-active-drawable img))))
          (plug-in-coherence-shock RUN-NONINTERACTIVE img drw)
          (file-pnm-save RUN-NONINTERACTIVE img drw \"$gimp_out\" \"$gimp_out\" 1)
          (gimp-image-delete img))"
timeout 600 gimp-console-2.10 -i -d -f \
  --batch-interpreter=plug-in-script-fu-eval -b "$script" -b '(gimp-quit 0)' \
  >"$work/gimp.log" 2>&1 </dev/null || true
if grep -qE 'execution error|Plug-in crashed|returned no return values' \
  "$work/gimp.log" || [ ! -s "$gimp_out" ]; then
  echo "test-packages: filtering through GIMP failed; its log follows" >&2
  cat "$work/gimp.log" >&2
  exit 1
fi
# pluginrc names the system folder as ${gimp_plug_in_dir}.
# shellcheck disable=SC2016
if [ -n "$(ls -A "$GIMP2_DIRECTORY/plug-ins")" ] ||
  ! grep -qF '(plug-in-def "${gimp_plug_in_dir}/plug-ins/coherence-shock/coherence-shock"' \
    "$GIMP2_DIRECTORY/pluginrc"; then
  echo "test-packages: GIMP did not take the plug-in from its system folder" >&2
  grep -F 'plug-in-def' "$GIMP2_DIRECTORY/pluginrc" | grep -i shock >&2 || true
  exit 1
fi

# GIMP's bytes are the tool's: compare the samples, past the headers.
shock-filter --quiet "$in" "$tool_out"
{ read -r _ && read -r width height; } <"$tool_out"
n=$((width * height * 3))
if ! cmp <(tail -c "$n" "$gimp_out") <(tail -c "$n" "$tool_out"); then
  echo "test-packages: GIMP's result differs from shock-filter's" >&2
  exit 1
fi
echo "test-packages: GIMP (system plug-in) and shock-filter agree on $n samples"

remove_packages
for p in "${packages[@]}"; do
  if installed "$p"; then
    echo "test-packages: $p is still installed" >&2
    exit 1
  fi
done
test ! -e /usr/lib/gimp/2.0/plug-ins/coherence-shock
test ! -e /usr/bin/shock-filter
test ! -e "$(pkg-config --variable=pluginsdir gegl-0.4)/coherence-shock.so"
test ! -e /usr/lib/python3/dist-packages/coherence_shock
test ! -e "$libdir/libcoherence-shock.so.1"
test ! -e /usr/share/krita/pykrita/coherence_shock_krita.desktop
test ! -e /usr/share/krita/pykrita/coherence_shock_krita
echo "test-packages: packages installed, used and removed"

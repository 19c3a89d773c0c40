#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The library for Windows: cross-builds the DLL (libcoherence-shock-1.dll)
# and tools/shock_pnm.c, a C program over its C entries, with MinGW-w64
# (cmake/x86_64-w64-mingw32.cmake), checks that the DLL exports exactly the
# Linux library's public names and needs only the system's own DLLs, runs
# the program under wine on the sample image and on generated ones (grey,
# RGB, odd sizes, linked channels, other settings, 1 and 2 threads), and
# compares every output byte for byte with the Linux build's, as it does the
# sRGB curve entries' floats (tools/srgb_digest.c); last it makes
# coherence-shock-windows-x64.zip and checks what it holds.
# Arguments: the Linux build folder (default build/, which has shock_pnm,
# make_sample and srgb_digest) and the folder for the Windows build (default
# build-windows/).
set -euo pipefail
cd "$(dirname "$0")/.."
linux=${1:-build}
windows=${2:-build-windows}
for tool in x86_64-w64-mingw32-g++-posix wine; do
  command -v "$tool" >/dev/null || {
    echo "test-windows: $tool is missing (Debian packages mingw-w64 and wine)" >&2
    exit 1
  }
done
for program in shock_pnm make_sample srgb_digest; do
  [ -x "$linux/tools/$program" ] || {
    echo "test-windows: no $linux/tools/$program; build the Linux tree first" >&2
    exit 1
  }
done

cmake -S . -B "$windows" -DCMAKE_TOOLCHAIN_FILE=cmake/x86_64-w64-mingw32.cmake \
  -DCMAKE_BUILD_TYPE=Release -DSHOCK_GIMP2=OFF -DSHOCK_GEGL_OP=OFF \
  -DSHOCK_CLI=OFF -DSHOCK_PYTHON=OFF -DSHOCK_TESTS=OFF -DSHOCK_WERROR=ON >/dev/null
nice -n 10 cmake --build "$windows" -j"$(nproc)" --target windows_zip srgb_digest >&2

work=$(mktemp -d)
# A private wine prefix, without the .NET and HTML engines it would offer
# to install; its server is stopped at the end (by prefix, only ours).
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
  wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# What the DLL exports is what the Linux library exports; what it imports
# is Windows's own.
dll=$windows/libcoherence-shock-1.dll
x86_64-w64-mingw32-objdump -p "$dll" >"$work/dll.txt"
sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' "$work/dll.txt" |
  awk '/^\t\[/ { print $NF }' | sort >"$work/dll-exports"
nm -D --defined-only "$linux/libcoherence-shock.so" |
  awk '$2 ~ /^[TDRB]$/ { print $3 }' | sort >"$work/so-exports"
if ! diff "$work/so-exports" "$work/dll-exports"; then
  echo "test-windows: the DLL's exports (>) differ from the Linux library's (<)" >&2
  exit 1
fi
imports=$(awk '/DLL Name:/ { print $3 }' "$work/dll.txt" | sort | tr '\n' ' ')
if [ "$imports" != "KERNEL32.dll msvcrt.dll " ]; then
  echo "test-windows: the DLL needs $imports; only KERNEL32.dll and msvcrt.dll are allowed" >&2
  exit 1
fi
echo "test-windows: the DLL exports $(wc -l <"$work/dll-exports") public names and imports $imports"

# The program beside the DLL, as a user would run it.
mkdir "$work/bin"
cp "$dll" "$windows/tools/shock_pnm.exe" "$windows/tools/srgb_digest.exe" \
  "$work/bin/"

# The sRGB curve entries (the DLL's own pow) give the Linux floats: Krita
# on Windows filters float layers through them.
linux_curve=$("$linux/tools/srgb_digest")
windows_curve=$(cd "$work" && wine bin/srgb_digest.exe | tr -d '\r')
if [ "$linux_curve" != "$windows_curve" ]; then
  echo "test-windows: the sRGB curve differs; Windows gave" >&2
  echo "$windows_curve; Linux $linux_curve" >&2
  exit 1
fi
echo "test-windows: the sRGB curve gives the Linux floats (${linux_curve%%,*})"

# The sample image and generated ones: noise and a gradient in grey and
# RGB, sizes that are no multiple of a vector.
"$linux/tools/make_sample" "$work/sample.ppm"
python3 - "$work" <<'PY'
import random, sys
work = sys.argv[1]
rng = random.Random(35)
def save(name, w, h, c, sample):
    with open(f"{work}/{name}", "wb") as f:
        f.write(b"P%d\n%d %d\n255\n" % (5 if c == 1 else 6, w, h))
        f.write(bytes(sample(x, y, k) for y in range(h) for x in range(w)
                      for k in range(c)))
save("noise-grey.pgm", 123, 77, 1, lambda x, y, k: rng.randrange(256))
save("noise-rgb.ppm", 301, 149, 3, lambda x, y, k: rng.randrange(256))
save("rings.ppm", 517, 389, 3,
     lambda x, y, k: (((x - 250) ** 2 + (y - 190) ** 2) // (40 + 30 * k)) % 256)
PY
cases=(
  "sample.ppm"
  "sample.ppm --link-channels"
  "sample.ppm --threads 1 --sigma 2.5 --rho 10 --time 3"
  "noise-grey.pgm"
  "noise-grey.pgm --threads 1 --time 0.7"
  "noise-rgb.ppm --link-channels --threads 2"
  "rings.ppm"
  "rings.ppm --sigma 0.5 --rho 2 --time 12 --link-channels"
)
n=0
for c in "${cases[@]}"; do
  read -r image options <<<"$c"
  n=$((n + 1))
  # shellcheck disable=SC2086
  linux_line=$("$linux/tools/shock_pnm" $options "$work/$image" "$work/linux-$n.pnm")
  # shellcheck disable=SC2086
  windows_line=$(cd "$work" && wine bin/shock_pnm.exe $options "$image" "windows-$n.pnm" |
    tr -d '\r')
  if [ "$linux_line" != "$windows_line" ] ||
    ! cmp -s "$work/linux-$n.pnm" "$work/windows-$n.pnm"; then
    echo "test-windows: $c: Windows gave $windows_line, Linux $linux_line" >&2
    exit 1
  fi
  echo "test-windows: $c: ${linux_line%% *} on both"
done

# The zip: the DLL, its import library and .def, the headers, the licence
# and the README, in one folder.
zip=$windows/coherence-shock-windows-x64.zip
python3 - "$zip" <<'PY'
import sys, zipfile
names = set(zipfile.ZipFile(sys.argv[1]).namelist())
top = "coherence-shock-windows-x64/"
want = ["bin/libcoherence-shock-1.dll", "lib/libcoherence-shock.dll.a",
        "lib/libcoherence-shock-1.def", "include/coherence-shock/filter/shock_raw.h",
        "include/coherence-shock/filter/settings.h",
        "include/coherence-shock/filter/shock_api.h",
        "include/coherence-shock/filter/coherence_shock.hpp",
        "bin/shock_pnm.exe", "LICENSE.txt", "README.txt"]
missing = [w for w in want if top + w not in names]
if missing:
    sys.exit(f"test-windows: the zip lacks {', '.join(missing)}")
print(f"test-windows: {sys.argv[1]} holds {len(names)} files")
PY

# The Krita plug-in's zip for both systems: the Linux build's staged plug-in
# with this DLL beside its Linux library (Krita on Windows loads the DLL).
if [ -d "$linux/krita/pykrita" ]; then
  staged=$(realpath "$linux/krita/pykrita")
  krita_zip=$(realpath "$windows")/coherence-shock-krita-windows-linux.zip
  cmake -DPYKRITA="$staged" -DNAME=coherence_shock_krita \
    -DDLL="$(realpath "$dll")" -DZIP="$krita_zip" -P krita/make-zip.cmake >/dev/null
  python3 - "$krita_zip" <<'PY'
import sys, zipfile
names = set(zipfile.ZipFile(sys.argv[1]).namelist())
want = ["coherence_shock_krita.desktop",
        "coherence_shock_krita/lib/libcoherence-shock.so.1",
        "coherence_shock_krita/lib/libcoherence-shock-1.dll"]
missing = [w for w in want if w not in names]
if missing:
    sys.exit(f"test-windows: the Krita zip lacks {', '.join(missing)}")
print(f"test-windows: {sys.argv[1]} carries the Linux library and the DLL")
PY
  # The Linux build's own zip and staging stay as its build made them.
  cmake -DPYKRITA="$staged" -DNAME=coherence_shock_krita \
    -DZIP="$(realpath "$linux")/krita/coherence-shock-krita-1.0.0.zip" \
    -P krita/make-zip.cmake >/dev/null
fi
echo "test-windows: $n cases give the Linux bytes under wine"

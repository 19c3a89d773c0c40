#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# A minimal Debian root that carries the real GIMP 3, for building and
# testing the GIMP 3 plug-in on a Debian 12 host. Run as root.
#
#   scripts/gimp3-chroot.sh setup          make the root, or reuse it
#   scripts/gimp3-chroot.sh run CMD...     run CMD inside, with the
#                                          repository bound at /src
#   scripts/gimp3-chroot.sh run-alone CMD...
#                                          the same, with no other run in
#                                          the root meanwhile (for what
#                                          installs into the root)
#
# $GIMP3_SUITE chooses the root:
#   trixie   Debian 13, GIMP 3.0 (the default), /var/lib/coherence-shock/gimp3-root
#   testing  Debian testing, GIMP 3.2, /var/lib/coherence-shock/gimp32-root
# $GIMP3_ROOT puts the root elsewhere. The Debian mirror is read from the
# host's apt sources at run time.
set -euo pipefail

SUITE=${GIMP3_SUITE:-trixie}
case "$SUITE" in
trixie) R=${GIMP3_ROOT:-/var/lib/coherence-shock/gimp3-root} ;;
testing) R=${GIMP3_ROOT:-/var/lib/coherence-shock/gimp32-root} ;;
*)
  echo "gimp3-chroot: GIMP3_SUITE is '$SUITE'; it must be trixie or testing" >&2
  exit 2
  ;;
esac
SRC=$(cd "$(dirname "$0")/.." && pwd)
PACKAGES="gimp libgimp-3.0-dev build-essential cmake pkg-config libgegl-dev
  libboost-dev libgtest-dev libpng-dev gegl xvfb xdotool x11-utils libx11-dev imagemagick
  xauth procps python3-gi file dpkg-dev lintian"
STAMP="$R/.coherence-shock-packages"

mirror() {
  local f=/etc/apt/sources.list.d/debian.sources m=""
  [ -r "$f" ] && m=$(awk '/^URIs:/{for (i = 2; i <= NF; i++) if ($i !~ /security/) {print $i; exit}}' "$f")
  [ -n "$m" ] || m=$(awk '$1 == "deb" && $0 !~ /security/ {for (i = 2; i <= NF; i++) if ($i ~ /^(https?|file):/) {print $i; exit}}' /etc/apt/sources.list 2>/dev/null || true)
  [ -n "$m" ] || { echo "gimp3-chroot: no Debian mirror in the host's apt sources" >&2; exit 1; }
  echo "$m"
}

mount_root() {
  mountpoint -q "$R/proc" || mount -t proc proc "$R/proc"
  mountpoint -q "$R/sys" || mount -t sysfs sysfs "$R/sys"
  mountpoint -q "$R/dev" || { mount --bind /dev "$R/dev" && mount --make-private "$R/dev"; }
  mountpoint -q "$R/dev/pts" || { mount --bind /dev/pts "$R/dev/pts" && mount --make-private "$R/dev/pts"; }
  mountpoint -q "$R/dev/shm" || mount -t tmpfs -o mode=1777,size=2g shm "$R/dev/shm"
  mkdir -p "$R/src"
  mkdir -p "$R/tmp/.X11-unix"
  chmod 1777 "$R/tmp" "$R/tmp/.X11-unix"
}

umount_root() {
  local m
  for m in src dev/shm dev/pts dev sys proc; do
    if mountpoint -q "$R/$m"; then umount "$R/$m" 2>/dev/null || umount -l "$R/$m"; fi
  done
}

# Unmounts unless a run still uses the root (the callers hold fd 9 open on
# the users' lock).
umount_unused() {
  if flock -n -x 9; then
    umount_root
    flock -u 9
  fi
}

inside() {
  chroot "$R" env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive "$@"
}

setup() {
  local want
  want=$(echo $PACKAGES)
  if [ -f "$STAMP" ] && [ "$(cat "$STAMP")" = "$want" ]; then
    return 0
  fi
  command -v debootstrap >/dev/null || {
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap >/dev/null
  }
  if [ ! -x "$R/usr/bin/apt-get" ]; then
    echo "gimp3-chroot: debootstrap $SUITE into $R" >&2
    mkdir -p "$(dirname "$R")"
    # Debian 12's debootstrap has no script named after the testing suite;
    # sid's fits it.
    local script=()
    [ "$SUITE" = testing ] && script=(/usr/share/debootstrap/scripts/sid)
    debootstrap --variant=minbase "$SUITE" "$R" "$(mirror)" "${script[@]}" \
      >"$R.debootstrap.log" 2>&1 || {
      tail -20 "$R.debootstrap.log" >&2
      exit 1
    }
  fi
  # A mirror that serves a snapshot of testing keeps its Release file past
  # the Valid-Until date, which apt would refuse; this root alone accepts it.
  if [ "$SUITE" = testing ]; then
    echo 'Acquire::Check-Valid-Until "false";' >"$R/etc/apt/apt.conf.d/99coherence-shock-valid-until"
  fi
  printf '#!/bin/sh\nexit 101\n' >"$R/usr/sbin/policy-rc.d"
  chmod +x "$R/usr/sbin/policy-rc.d"
  trap umount_unused EXIT
  mount_root
  echo "gimp3-chroot: installing GIMP 3 and the build packages" >&2
  inside apt-get update -qq
  # shellcheck disable=SC2086
  inside apt-get install -y -qq --no-install-recommends $PACKAGES >/dev/null
  inside apt-get clean
  umount_unused
  trap - EXIT
  echo "$want" >"$STAMP"
}

case "${1:-}" in
setup)
  # One setup or run at a time mounts the root: a setup started in the
  # background makes a later run wait for it.
  mkdir -p "$(dirname "$R")"
  exec 8>"$R.mount.lock" 9>"$R.users.lock"
  flock -x 8
  setup
  ;;
run | run-alone)
  # Several runs may share the root at once: each holds a shared lock while
  # it runs, and the last one out unmounts. A run alone (which installs
  # packages into the root, where the others' GIMP would find them) starts
  # once no other run is in the root, and others wait while it runs.
  mkdir -p "$(dirname "$R")"
  exec 7>"$R.alone.lock"
  if [ "$1" = run-alone ]; then flock -x 7; else flock -s 7; fi
  shift
  exec 8>"$R.mount.lock" 9>"$R.users.lock"
  flock -x 8
  setup
  mount_root
  flock -s 9
  flock -u 8
  rc=0
  # Each run sees its own repository at /src: the bind lives in a mount
  # namespace of this run alone, so runs from different checkouts can share
  # the root at once.
  unshare --mount --propagation private -- sh -c \
    'mount --bind "$1" "$2/src" && shift 2 && exec "$@"' \
    run-in-root "$SRC" "$R" chroot "$R" env -i HOME=/root \
    PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive "$@" || rc=$?
  flock -x 8
  flock -u 9
  if flock -n -x 9; then umount_root; fi
  flock -u 8
  exit $rc
  ;;
*)
  sed -n '2,16p' "$0" >&2
  exit 2
  ;;
esac

#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The screenshot of docs/krita.md: the real Krita under Xvfb with a private
# profile in which the plug-in (from a build folder) is enabled, an image
# open, and the plug-in's dialog opened from its Tools > Scripts action.
# Arguments: the staged pykrita folder, an image, the PNG to write.
set -euo pipefail
pykrita=$1
image=$2
out=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config \
  XDG_DATA_HOME=$work/home/.local/share XDG_CACHE_HOME=$work/home/.cache \
  XDG_RUNTIME_DIR=$work/run
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME/krita/pykrita" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
cp -r "$pykrita"/. "$XDG_DATA_HOME/krita/pykrita/"
# A second plug-in, for the picture only: it opens the dialog through the
# menu's action once the image's view is up.
mkdir -p "$XDG_DATA_HOME/krita/pykrita/open_shock_dialog"
cat >"$XDG_DATA_HOME/krita/pykrita/open_shock_dialog.desktop" <<'DESKTOP'
[Desktop Entry]
Type=Service
ServiceTypes=Krita/PythonPlugin
X-KDE-Library=open_shock_dialog
X-Python-2-Compatible=false
Name=Open the shock filter dialog
DESKTOP
cat >"$XDG_DATA_HOME/krita/pykrita/open_shock_dialog/__init__.py" <<'PY'
import os

from krita import Krita
from PyQt5.QtCore import QTimer


def open_when_ready():
    app = Krita.instance()
    window = app.activeWindow()
    if window is None:
        QTimer.singleShot(500, open_when_ready)
        return
    # No window manager under Xvfb: the screen's size by hand.
    window.qwindow().setGeometry(0, 0, 1280, 800)
    app.setBatchmode(True)  # no question about the file's profile
    doc = app.openDocument(os.environ["SHOCK_SCREENSHOT_IMAGE"])
    app.setBatchmode(False)
    window.addView(doc)
    doc.setActiveNode(doc.topLevelNodes()[0])
    QTimer.singleShot(1500, app.action("coherence_shock_filter").trigger)


QTimer.singleShot(2000, open_when_ready)
PY
cat >"$XDG_CONFIG_HOME/kritarc" <<'RC'
[python]
enable_coherence_shock_krita=true
enable_open_shock_dialog=true

[General]
HideSplashAfterStartup=true
RC
# shellcheck disable=SC2016 # the inner script reads its own arguments
xvfb-run -a -s "-screen 0 1280x800x24" bash -c '
  SHOCK_SCREENSHOT_IMAGE=$1 krita --nosplash >"$2/krita.log" 2>&1 &
  pid=$!
  for _ in $(seq 600); do
    if xdotool search --name "^Shock filter$" >/dev/null 2>&1; then break; fi
    sleep 0.5
  done
  xdotool search --name "^Shock filter$" >/dev/null
  sleep 2 # the dialog painted
  import -window root "$3"
  kill "$pid"
  wait "$pid" || true
' _ "$image" "$work" "$out"
echo "krita-screenshot: wrote $out"

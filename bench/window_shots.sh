#!/usr/bin/env bash
# Takes pictures of the window on a virtual screen of 1280x1024 (Xvfb) with the openbox window
# manager, as it opens: at scale 1, 1.5 and 2, each also with "Solo indirizzi e-mail validi"
# ticked from the keyboard (Tab to it, Space), and with a style sheet that sets only colours and
# borders. For looking at the window as it stands on a desktop; `scripts/setup look` installs
# what it needs.
#
# Usage: bench/window_shots.sh OUTDIR
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -eq 1 ] || { echo "usage: bench/window_shots.sh OUTDIR" >&2; exit 2; }
out=$1
mkdir -p "$out"
display=:$((100 + RANDOM % 400))
Xvfb "$display" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
wm=""
app=""
trap 'kill $app $wm $xvfb 2>/dev/null || true' EXIT
sleep 1
export DISPLAY=$display
openbox >/dev/null 2>&1 &
wm=$!
sleep 1
cat >"$out/colours.qss" <<'QSS'
QWidget { color: #1d2a3a; background-color: #eef2f6; }
QLineEdit, QAbstractSpinBox, QListView { background-color: #ffffff; border: 1px solid #7a8a9c; }
QToolButton { background-color: #dde6ef; border: 1px solid #5b6b7d; border-radius: 3px; }
QToolButton:disabled { color: #8a96a3; border-color: #a9b4bf; }
QStatusBar { border-top: 1px solid #7a8a9c; }
QSS
shoot() {
  local name=$1
  shift
  env "$@" build/app/quav ${STYLE:+-stylesheet "$STYLE"} >/dev/null 2>&1 &
  app=$!
  sleep 3
  import -window root "$out/$name.png"
  if [ -n "${TICK:-}" ]; then
    xdotool key Tab Tab Tab Tab Tab Tab space
    sleep 1
    import -window root "$out/$name-addresses.png"
  fi
  kill "$app" 2>/dev/null || true
  wait "$app" 2>/dev/null || true
  app=""
}
TICK=1 shoot scale1 QT_SCALE_FACTOR=1
TICK=1 shoot scale1.5 QT_SCALE_FACTOR=1.5
TICK=1 shoot scale2 QT_SCALE_FACTOR=2
STYLE=$out/colours.qss shoot style QT_SCALE_FACTOR=1
ls "$out"/*.png

#!/usr/bin/env bash
# Runs bench/window_bench on a real X display: a virtual screen of 1280x1024 (Xvfb) with the
# openbox window manager, as a desktop has, so that the window is mapped, managed and painted
# as on one. `scripts/setup look` installs them.
#
# Usage: bench/window_xvfb.sh FILE RESULT_FILE
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -eq 2 ] || { echo "usage: bench/window_xvfb.sh FILE RESULT_FILE" >&2; exit 2; }
display=:$((100 + RANDOM % 400))
Xvfb "$display" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
trap 'kill "$wm" "$xvfb" 2>/dev/null || true' EXIT
sleep 1
DISPLAY=$display openbox >/dev/null 2>&1 &
wm=$!
sleep 1
DISPLAY=$display QT_QPA_PLATFORM=xcb build/bench/window_bench "$1" "$2"

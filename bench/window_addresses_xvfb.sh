#!/usr/bin/env bash
# Drives the window's address mode by keys on a virtual screen (Xvfb, openbox), as a keyboard user
# does: Tab to "Solo indirizzi e-mail validi", Space, Ctrl+O and the file's name, F5, Ctrl+S and the
# result's name (the CSV filter chosen in the save dialog by keys), for a mailbox, a .tar.gz of
# .eml files and the .eml files of a folder; then checks that each file saved is byte for byte what
# `quav-scan --addresses -u -z -r -o` (and --csv) saves for the same input. `scripts/setup look`
# installs what it needs.
#
# Usage: bench/window_addresses_xvfb.sh [SCALE]      (QT_SCALE_FACTOR, default 1)
set -euo pipefail
cd "$(dirname "$0")/.."
scale=${1:-1}
work=$(mktemp -d)
[ -z "${KEEP:-}" ] || echo "work: $work"
display=:$((100 + RANDOM % 400))
Xvfb "$display" -screen 0 1920x1200x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
wm=""
app=""
trap 'kill $app $wm $xvfb 2>/dev/null || true; [ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
sleep 1
export DISPLAY=$display
openbox >/dev/null 2>&1 &
wm=$!
sleep 1

mkdir -p "$work/Mail"
printf 'From: =?utf-8?q?J=C3=BCrgen?= <J@Example.DE>\nTo: "B" <b@y.org>, a@x.org\nMessage-ID: <1@x.org>\n\nScrivi a m\xc3\xbcller@example.de, nix@esperi.org.uk\n' >"$work/Mail/1.eml"
printf 'Cc: a@x.org, =b@y.org\n\n+c@z.co.uk, <q@x.org>\n' >"$work/Mail/2.eml"
tar -czf "$work/mail.tar.gz" -C "$work/Mail" 1.eml 2.eml
python3 bench/make_mbox.py 2000000 "$work/box.mbox" >/dev/null

keys() { xdotool key --delay 150 "$@"; sleep 1; }
type_text() { xdotool type --delay 20 "$1"; sleep 0.5; }

QT_SCALE_FACTOR=$scale build/app/quav >/dev/null 2>&1 &
app=$!
sleep 3
xdotool search --sync --name 'Dravel - QUAV' windowactivate --sync >/dev/null
keys Tab Tab Tab Tab Tab Tab space  # from "Cerco" to the check box, and tick it

failed=0
check() {
  local name=$1 choice=$2
  shift 2
  keys ctrl+o ctrl+a
  type_text "$choice"
  keys Return
  keys F5
  sleep 3
  # The filter decides what is written, and the dialog starts with the last one used: Tab from
  # the name box to the filter, Home for "Testo" (Down once more for the CSV), back to the name.
  keys ctrl+s Tab Home shift+Tab ctrl+a
  type_text "$work/$name.txt"
  keys Return
  sleep 1
  keys ctrl+s Tab Home Down shift+Tab ctrl+a
  type_text "$work/$name.csv"
  keys Return
  sleep 1
  build/cli/quav-scan --addresses -u -z -r -q -o "$work/$name.cli.txt" "$@"
  build/cli/quav-scan --addresses --csv -z -r -q -o "$work/$name.cli.csv" "$@"
  for ext in txt csv; do
    if cmp -s "$work/$name.$ext" "$work/$name.cli.$ext"; then
      echo "$name.$ext: the same as quav-scan's ($(wc -l <"$work/$name.$ext") lines)"
    else
      echo "$name.$ext: DIFFERS from quav-scan's" >&2
      failed=1
    fi
  done
}
check mailbox "$work/box.mbox" "$work/box.mbox"
check archive "$work/mail.tar.gz" "$work/mail.tar.gz"
check folder "\"$work/Mail/1.eml\" \"$work/Mail/2.eml\"" "$work/Mail"
import -window root "$work/last.png" && cp "$work/last.png" "${SHOT:-/tmp}/window_addresses_xvfb.png"
exit $failed

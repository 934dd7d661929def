#!/usr/bin/env bash
# The window's address scan against quav-scan's on the same mailbox: from the click on ESTRAI DATI
# to the list shown (bench/window_bench --addresses, offscreen), and `quav-scan --addresses -u -o`
# from start to end, run by turns, nice'd alike; prints each run, the medians and their ratio, and
# checks that both saved the same bytes.
#
# Usage: bench/window_address_bench.sh [SIZE_MIB [RUNS]]   (default 200 MiB, 3 runs of each)
set -euo pipefail
cd "$(dirname "$0")/.."
size=${1:-200}
runs=${2:-3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mbox=$work/box.mbox
python3 bench/make_mbox.py $((size << 20)) "$mbox" >/dev/null
echo "mailbox: $(stat -c %s "$mbox") bytes ($(grep -c '^From ' "$mbox") messages)"
cli=()
window=()
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }
for ((i = 1; i <= runs; i++)); do
  start=$(date +%s.%N)
  nice build/cli/quav-scan --addresses -u -q -o "$work/cli.txt" "$mbox" || [ $? -eq 1 ]
  end=$(date +%s.%N)
  c=$(echo "$end - $start" | bc -l)
  w=$(nice build/bench/window_bench --addresses "$mbox" "$work/window.txt" |
    awk '/^scan and show/ {print $4}')
  cmp -s "$work/cli.txt" "$work/window.txt" || { echo "the saved lists differ" >&2; exit 1; }
  printf 'run %d: quav-scan %.2f s, window %.2f s\n' "$i" "$c" "$w"
  cli+=("$c")
  window+=("$w")
done
mc=$(median "${cli[@]}")
mw=$(median "${window[@]}")
printf 'medians: quav-scan %.2f s, window %.2f s, ratio %.2f (target <= 1.2)\n' "$mc" "$mw" \
  "$(echo "$mw / $mc" | bc -l)"
echo "saved lists: identical ($(wc -l <"$work/cli.txt") addresses)"

#!/usr/bin/env bash
# Measures quav-scan --addresses against ripgrep with a usual address pattern on the generated
# mail-archive corpus (medians of five alternating runs), and its peak memory.
#
# Usage: bench/address_bench.sh [SIZE_MIB]   (default 1024; files go to $BENCH_DIR or /tmp/quav-bench)
# Targets: quav-scan --addresses -o <= 0.3 x rg -o; peak RSS <= 64 MiB plus the list.
set -euo pipefail
cd "$(dirname "$0")/.."
size_mib=${1:-1024}
dir=${BENCH_DIR:-/tmp/quav-bench}
mkdir -p "$dir"
scripts/setup bench
scripts/build >/dev/null
scan=build/cli/quav-scan
corpus=$dir/corpus-${size_mib}m.txt
if [ ! -s "$corpus" ]; then build/bench/make_corpus $((size_mib << 20)) "$corpus"; fi
cat "$corpus" >/dev/null
regex='[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}'

once() {
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1 || true
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

scan_runs=() rg_runs=()
for _ in 1 2 3 4 5; do
  scan_runs+=("$(once $scan --addresses -q -o "$dir/addresses.txt" "$corpus")")
  rg_runs+=("$(once rg -o "$regex" "$corpus")")
done
t_scan=$(median "${scan_runs[@]}")
t_rg=$(median "${rg_runs[@]}")
ratio=$(echo "$t_scan / $t_rg" | bc -l)
rss=$(/usr/bin/time -f %M $scan --addresses -q -o "$dir/addresses.txt" "$corpus" 2>&1 >/dev/null | tail -n 1)
items=$($scan --addresses -q -c "$corpus")
distinct=$($scan --addresses -q -c -u "$corpus")
found_rg=$(rg -o "$regex" "$corpus" | wc -l)
printf 'corpus: %s MiB; quav-scan --addresses: %s items (%s); rg -o: %s matches\n' \
  "$size_mib" "$items" "$distinct" "$found_rg"
printf 'quav-scan --addresses -o   %.3f s\n' "$t_scan"
printf 'rg -o                      %.3f s\n' "$t_rg"
printf 'ratio                      %.2f   (target <= 0.3: %s)\n' "$ratio" \
  "$( (( $(echo "$ratio <= 0.3" | bc -l) )) && echo met || echo MISSED)"
printf 'peak RSS                   %s KiB (target <= 65536 + the list)\n' "$rss"

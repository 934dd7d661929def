#!/usr/bin/env bash
# Measures quav-scan against wc -l and ripgrep on one generated mail-archive file, and the
# scanner's worst cases. Prints times, ratios, peak memory and whether each target is met.
#
# Usage: bench/run.sh [SIZE_MIB]      (default 1024; files go to $BENCH_DIR or /tmp/quav-bench)
set -euo pipefail
cd "$(dirname "$0")/.."
size_mib=${1:-1024}
dir=${BENCH_DIR:-/tmp/quav-bench}
mkdir -p "$dir"

scripts/setup bench
scripts/build >/dev/null
scan=build/cli/quav-scan

# Best of three wall-clock seconds of a command (output discarded); the file is in the page
# cache after the first run, so every tool reads it from memory.
best() {
  local best_s=""
  for _ in 1 2 3; do
    local start end s
    start=$(date +%s.%N)
    "$@" >/dev/null 2>&1 || true
    end=$(date +%s.%N)
    s=$(echo "$end - $start" | bc -l)
    if [ -z "$best_s" ] || (( $(echo "$s < $best_s" | bc -l) )); then best_s=$s; fi
  done
  printf '%.3f' "$best_s"
}
peak_kib() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -n 1; }
ratio() { printf '%.2f' "$(echo "$1 / $2" | bc -l)"; }
verdict() { if (( $(echo "$1 <= $2" | bc -l) )); then echo "met"; else echo "MISSED"; fi; }

corpus=$dir/corpus-${size_mib}m.txt
if [ ! -s "$corpus" ]; then build/bench/make_corpus $((size_mib << 20)) "$corpus"; fi
bytes=$(stat -c %s "$corpus")
cat "$corpus" >/dev/null

t_scan=$(best $scan -q -o "$dir/out.txt" "$corpus")
t_wc=$(best wc -l "$corpus")
t_rg=$(best rg -o '[^ ]{1,40}@[!-z]{0,26}?\.(com|net|it|org)' "$corpus")
rss=$(peak_kib $scan -q -o "$dir/out.txt" "$corpus")
items=$($scan -q -c "$corpus" || true)
rss_ratio=$(echo "$rss * 1024 / $bytes" | bc -l)

echo "corpus: $bytes bytes, $items items"
echo "quav-scan -o: ${t_scan}s   wc -l: ${t_wc}s   rg -o: ${t_rg}s"
echo "quav-scan / wc -l = $(ratio "$t_scan" "$t_wc")  (target <= 5: $(verdict "$t_scan" "5 * $t_wc"))"
echo "quav-scan / rg    = $(ratio "$t_scan" "$t_rg")  (target <= 0.5: $(verdict "$t_scan" "0.5 * $t_rg"))"
printf 'peak RSS: %d KiB = %.3f x file size  (target <= 1.25: %s)\n' "$rss" "$rss_ratio" \
  "$(verdict "$rss_ratio" 1.25)"

echo "worst cases:"
for case in "at|@|" "a-at|a@|--back=2147483647 --ahead=2147483647" \
  "a|a|--search=aaaaaaaa --terminators=aaaa --ahead=2147483647"; do
  IFS='|' read -r name pattern flags <<<"$case"
  for mib in 16 64; do
    f=$dir/worst-$name-${mib}m.txt
    [ -s "$f" ] || build/bench/make_worst $((mib << 20)) "$pattern" "$f"
  done
  # shellcheck disable=SC2086
  t16=$(best $scan -q -c $flags "$dir/worst-$name-16m.txt")
  # shellcheck disable=SC2086
  t64=$(best $scan -q -c $flags "$dir/worst-$name-64m.txt")
  w64=$(best wc -l "$dir/worst-$name-64m.txt")
  echo "  '$pattern' repeated ${flags:-(defaults)}: 16 MiB ${t16}s, 64 MiB ${t64}s," \
    "growth $(ratio "$t64" "$t16") (target <= 5: $(verdict "$t64" "5 * $t16"))," \
    "64 MiB / wc -l = $(ratio "$t64" "$w64") (target <= 100: $(verdict "$t64" "100 * $w64"))"
done

if [ -x build/bench/window_bench ]; then
  echo "the window on the same corpus:"
  build/bench/window_bench "$corpus" "$dir/window-out.txt" | sed 's/^/  /'
  printf '  file size             %8d KiB\n' $((bytes / 1024))
fi

#!/usr/bin/env bash
# Measures quav-scan against wc -l and ripgrep on a generated mail-archive file and on the
# machine's Debian changelogs (real text, made into bench/out), a 32 GiB pipe, a sparse file, the
# scanner's worst cases, the window and folders. Prints times, ratios, peak memory and whether
# each target is met.
#
# Usage: bench/run.sh [SIZE_MIB]      (default 1024; files go to $BENCH_DIR or /tmp/quav-bench)
#   BENCH_SKIP_LARGE=1  leaves out the 32 GiB pipe and the sparse 8 GiB file
#   BENCH_CORPORA_ONLY=1  stops after the two corpora
set -euo pipefail
cd "$(dirname "$0")/.."
size_mib=${1:-1024}
dir=${BENCH_DIR:-/tmp/quav-bench}
mkdir -p "$dir"

scripts/setup bench
scripts/build >/dev/null
scan=build/cli/quav-scan

# Wall-clock seconds of one run of a command (output discarded).
once() {
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1 || true
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}
# The median of a list of numbers.
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
# Best of five runs; the file is in the page cache after the first, so every tool reads memory.
best() {
  local best_s="" s
  for _ in 1 2 3 4 5; do
    s=$(once "$@")
    if [ -z "$best_s" ] || (( $(echo "$s < $best_s" | bc -l) )); then best_s=$s; fi
  done
  printf '%.3f' "$best_s"
}
peak_kib() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -n 1; }
ratio() { printf '%.2f' "$(echo "$1 / $2" | bc -l)"; }
verdict() { if (( $(echo "$1 <= $2" | bc -l) )); then echo "met"; else echo "MISSED"; fi; }
stat_of() { sed -n "s/.*$1 \([0-9]*\).*/\1/p"; }

corpus=$dir/corpus-${size_mib}m.txt
if [ ! -s "$corpus" ]; then build/bench/make_corpus $((size_mib << 20)) "$corpus"; fi
regex='[^ ]{1,40}@[!-z]{0,26}?\.(com|net|it|org)'

# The second corpus is real text: every Debian changelog of this machine, decompressed, in name
# order and repeated up to the same size. Its name carries a digest of the list of sources, so it
# is made again when the installed packages change, and is the same file while they do not.
changelogs() {
  local f
  for f in /usr/share/doc/*/changelog*; do
    [ -f "$f" ] && printf '%s\n' "$f"
  done | LC_ALL=C sort
}
mkdir -p bench/out
sources=$(changelogs)
real=bench/out/changelogs-${size_mib}m-$(xargs -d '\n' stat -c '%n %s' <<<"$sources" | md5sum | cut -c1-8).txt
if [ -n "$sources" ] && [ ! -s "$real" ]; then
  rm -f bench/out/changelogs-*.txt
  one=$(xargs -d '\n' zcat -f -- <<<"$sources" | wc -c)
  copies=$((((size_mib << 20) + one - 1) / one))
  # head stops the copies once it has enough; the signal that ends them is no fault.
  for _ in $(seq "$copies"); do xargs -d '\n' zcat -f -- <<<"$sources" 2>/dev/null; done |
    head -c $((size_mib << 20)) >"$real.part" || true
  mv "$real.part" "$real"
fi

# Measures one corpus: quav-scan -c and -o against wc -l and ripgrep, medians of five alternating
# runs (a slow moment of the machine then falls on every tool alike), the peak memory against the
# result list's own size, and the floor of reading and saving.
measure() {
  local name=$1 file=$2
  local bytes stats items list_kib rss t_count t_scan t_wc t_rg
  bytes=$(stat -c %s "$file")
  cat "$file" >/dev/null
  local count_runs=() scan_runs=() wc_runs=() rg_runs=()
  for _ in 1 2 3 4 5; do
    count_runs+=("$(once $scan -q -c "$file")")
    scan_runs+=("$(once $scan -q -o "$dir/out.txt" "$file")")
    wc_runs+=("$(once wc -l "$file")")
    rg_runs+=("$(once rg -o "$regex" "$file")")
  done
  t_count=$(printf '%.3f' "$(median "${count_runs[@]}")")
  t_scan=$(printf '%.3f' "$(median "${scan_runs[@]}")")
  t_wc=$(printf '%.3f' "$(median "${wc_runs[@]}")")
  t_rg=$(printf '%.3f' "$(median "${rg_runs[@]}")")
  rss=$(peak_kib $scan -q -o "$dir/out.txt" "$file")
  stats=$(build/bench/scan_stats "$file")
  items=$(stat_of items <<<"$stats")
  list_kib=$(($(stat_of list_bytes <<<"$stats") / 1024))

  echo "$name: $bytes bytes, $items items, $(stat_of distinct <<<"$stats") distinct"
  echo "  quav-scan -c: ${t_count}s   quav-scan -o: ${t_scan}s   wc -l: ${t_wc}s   rg -o: ${t_rg}s" \
    "(medians of 5 alternating runs)"
  echo "  quav-scan -c / wc -l = $(ratio "$t_count" "$t_wc")  (target <= 1.0: $(verdict "$t_count" "$t_wc"))"
  echo "  quav-scan -o / wc -l = $(ratio "$t_scan" "$t_wc")  (target <= 1.5: $(verdict "$t_scan" "1.5 * $t_wc"))"
  echo "  quav-scan -o / rg -o = $(ratio "$t_scan" "$t_rg")  (target <= 0.2: $(verdict "$t_scan" "0.2 * $t_rg"))"
  echo "  peak RSS: $rss KiB; the result list itself: $list_kib KiB;" \
    "RSS - list = $((rss - list_kib)) KiB (target <= 65536: $(verdict "$((rss - list_kib))" 65536))"

  # What no scan can take away: getting every byte into every core the fastest way there is (a
  # moving mapping or pread() into a small buffer, whichever is faster here), and saving a result
  # file of the same size over an old one with the same save.
  local floor result_bytes t_read t_save t_floor
  result_bytes=$(stat -c %s "$dir/out.txt")
  cp "$dir/out.txt" "$dir/floor-out.txt"
  floor=$(build/bench/read_save_floor "$file" "$dir/floor-out.txt" "$result_bytes" 5)
  t_read=$(awk '{print $2}' <<<"$floor")
  t_save=$(awk '{print $11}' <<<"$floor")
  t_floor=$(echo "$t_read + $t_save" | bc -l)
  echo "  floor: reading every byte on every core ${t_read}s ($(awk '{print "mapped " $5 "s, pread " $8 "s"}' <<<"$floor")," \
    "medians of 5 alternating) = $(ratio "$t_read" "$t_wc") x wc -l;" \
    "with saving $result_bytes bytes (${t_save}s) $(printf '%.3f' "$t_floor")s = $(ratio "$t_floor" "$t_wc") x wc -l"
  echo "  beyond the floor: quav-scan -c $(printf '%.3f' "$(echo "$t_count - $t_read" | bc -l)")s," \
    "quav-scan -o $(printf '%.3f' "$(echo "$t_scan - $t_floor" | bc -l)")s"
  # The sorted list can be written only once the scan is over, so -o takes at least the scan and
  # the save one after the other: with -c at its target, -o would still take wc -l and the save.
  echo "  quav-scan -c and the save one after the other: $(ratio "$(echo "$t_count + $t_save" | bc -l)" "$t_wc") x wc -l;" \
    "wc -l and the save: $(ratio "$(echo "$t_wc + $t_save" | bc -l)" "$t_wc") x wc -l"
  measured_scan=$t_scan
}

measure "mail corpus" "$corpus"
t_scan=$measured_scan
if [ -s "$real" ]; then measure "changelogs" "$real"; fi
if [ "${BENCH_CORPORA_ONLY:-}" = 1 ]; then exit 0; fi
bytes=$(stat -c %s "$corpus")

# 32 GiB through a pipe: the corpus 32 times over. Every copy after the first joins the one
# before it the same way, so the count is c1 + 31 * (c2 - c1), with c2 the count of two copies.
if [ "${BENCH_SKIP_LARGE:-}" != 1 ]; then
  c1=$($scan -q -c "$corpus" || true)
  c2=$(cat "$corpus" "$corpus" | $scan -q -c - || true)
  expected=$((c1 + 31 * (c2 - c1)))
  copies=$((32 * 1024 / size_mib))
  start=$(date +%s.%N)
  out=$( (for _ in $(seq "$copies"); do cat "$corpus"; done) |
    /usr/bin/time -f 'rss %M' $scan -q -c - 2>&1)
  end=$(date +%s.%N)
  got=$(head -n 1 <<<"$out")
  pipe_rss=$(stat_of rss <<<"$out")
  echo "32 GiB piped: count $got (expected $expected: $([ "$got" = "$expected" ] && echo right || echo WRONG))," \
    "$(printf '%.1f' "$(echo "$end - $start" | bc -l)")s, peak RSS $pipe_rss KiB" \
    "(target < 131072: $(verdict "$pipe_rss" 131071))"

  # A sparse 8 GiB file with addresses around the 2 GiB and 4 GiB marks and at the end, scanned
  # with far less address space than its size.
  sparse=$dir/sparse-8g.txt
  rm -f "$sparse"
  truncate -s 8G "$sparse"
  total=$((8 << 30))
  for at in 0 $(((1 << 31) - 10)) $(((1 << 32) - 5)) $(((1 << 32) + 100)) $((total - 20)); do
    printf ' s%d@example.com ' "$at" | dd of="$sparse" bs=1 seek="$at" conv=notrunc status=none
  done
  found=$( (ulimit -v $((1 << 20)); $scan -q "$sparse") | tr '\n' ' ')
  rm -f "$sparse"
  echo "sparse 8 GiB under ulimit -v 1 GiB: ${found:-nothing}"
fi

echo "worst cases (one thread against every core):"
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
  # One thread against every core, alternating, the best of five each: a case that stays on one
  # thread either way (the long windows) then shows the machine's noise, not a difference.
  t64one="" t64all=""
  for _ in 1 2 3 4 5; do
    # shellcheck disable=SC2086
    s=$(once build/bench/scan_stats --threads=1 $flags "$dir/worst-$name-64m.txt")
    if [ -z "$t64one" ] || (($(echo "$s < $t64one" | bc -l))); then t64one=$s; fi
    # shellcheck disable=SC2086
    s=$(once build/bench/scan_stats $flags "$dir/worst-$name-64m.txt")
    if [ -z "$t64all" ] || (($(echo "$s < $t64all" | bc -l))); then t64all=$s; fi
  done
  w64=$(best wc -l "$dir/worst-$name-64m.txt")
  echo "  '$pattern' repeated ${flags:-(defaults)}: 16 MiB ${t16}s, 64 MiB ${t64}s," \
    "growth $(ratio "$t64" "$t16") (target <= 5: $(verdict "$t64" "5 * $t16"))," \
    "64 MiB / wc -l = $(ratio "$t64" "$w64") (target <= 100: $(verdict "$t64" "100 * $w64"))," \
    "threads/one = $(ratio "$t64all" "$t64one") (target <= 1.10: $(verdict "$t64all" "1.10 * $t64one"))"
done

if [ -x build/bench/window_bench ]; then
  echo "the window on the same corpus:"
  window=$(build/bench/window_bench "$corpus" "$dir/window-out.txt" 2>/dev/null)
  sed 's/^/  /' <<<"$window"
  printf '  file size             %8d KiB\n' $((bytes / 1024))
  t_show=$(sed -n 's/^ *scan and show *\([0-9.]*\) s$/\1/p' <<<"$window")
  gap=$(sed -n 's/^ *longest repaint gap *\([0-9.]*\) s$/\1/p' <<<"$window")
  if [ -n "$t_show" ]; then
    echo "  scan and show / quav-scan -o = $(ratio "$t_show" "$t_scan") (target <= 1.5: $(verdict "$t_show" "1.5 * $t_scan"))"
  fi
  if [ -n "$gap" ]; then
    echo "  longest repaint gap ${gap}s (target <= 0.150: $(verdict "$gap" 0.150))"
  fi
fi
if [ -x bench/inputs_bench.sh ]; then
  echo "folders and compressed files:"
  bench/inputs_bench.sh "$corpus" | sed 's/^/  /'
fi

#!/usr/bin/env bash
# Measures quav-scan on many inputs and on compressed input:
#   - a folder of 10 000 small files (100 MiB in all) with -r, against `rg -o` with the regex
#     bench/run.sh uses, over the same folder (target <= 1.5 x);
#   - the corpus gzipped, with -z, against `zcat FILE | quav-scan -` (target <= 1.2 x).
# Prints times (medians of five alternating runs, so that a slow moment of the machine falls on
# both sides alike), ratios and whether each target is met. Expects scripts/build to have run.
#
# Usage: bench/inputs_bench.sh [CORPUS | SIZE_MIB]   (the corpus to gzip, or the size of one to
#        make, default 1024; files go to $BENCH_DIR or /tmp/quav-bench)
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${BENCH_DIR:-/tmp/quav-bench}
mkdir -p "$dir"
if [ -f "${1:-}" ]; then
  corpus=$1
else
  corpus=$dir/corpus-${1:-1024}m.txt
  [ -s "$corpus" ] || build/bench/make_corpus $((${1:-1024} << 20)) "$corpus"
fi
scan=build/cli/quav-scan
command -v rg >/dev/null && command -v bc >/dev/null && [ -x /usr/bin/time ] ||
  { echo "inputs_bench.sh: needs bc, ripgrep and time (scripts/setup bench installs them)" >&2; exit 1; }

# Wall-clock seconds of one run of a shell command line (output discarded).
once() {
  local start end
  start=$(date +%s.%N)
  bash -c "$1" >/dev/null 2>&1 || true
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {printf "%.3f", v[int((NR + 1) / 2)]}'; }
# Medians of five runs of two command lines, taken in turn: "TIME_A TIME_B".
alternating() {
  local a=() b=()
  for _ in 1 2 3 4 5; do
    a+=("$(once "$1")")
    b+=("$(once "$2")")
  done
  echo "$(median "${a[@]}") $(median "${b[@]}")"
}
# Processor seconds (user + system, children included) of one run of a shell command line: less
# at the mercy of other programs on the machine than the wall clock.
cpu() { /usr/bin/time -f '%U %S' bash -c "$1" 2>&1 >/dev/null | tail -n 1 | awk '{printf "%.2f", $1 + $2}'; }
report() {  # NAME TIME OTHER_NAME OTHER_TIME TARGET
  local ratio met
  ratio=$(printf '%.2f' "$(echo "$2 / $4" | bc -l)")
  met=$(if (( $(echo "$2 <= $5 * $4" | bc -l) )); then echo met; else echo MISSED; fi)
  echo "$1: ${2}s   $3: ${4}s   ratio $ratio  (target <= $5: $met)"
}

# 10 000 files of about 10 KiB, a hundred to a folder, cut from one 100 MiB corpus.
folder=$dir/folder-10000
if [ ! -f "$folder/.complete" ]; then
  rm -rf "$folder" && mkdir -p "$folder"
  build/bench/make_corpus $((100 << 20)) "$dir/small-corpus.txt"
  (cd "$folder" && split -n 10000 -d -a 4 "$dir/small-corpus.txt" part-)
  for d in $(seq -w 0 99); do
    mkdir "$folder/d$d"
    mv "$folder"/part-"$d"?? "$folder/d$d/"
  done
  rm "$dir/small-corpus.txt"
  touch "$folder/.complete"
fi
cat $(find "$folder" -type f) >/dev/null  # into the page cache
regex='[^ ]{1,40}@[!-z]{0,26}?\.(com|net|it|org)'
read -r t_r t_rg < <(alternating "$scan -q -r -o '$dir/out-r.txt' '$folder'" \
  "rg -o '$regex' '$folder'")
echo "folder: $(find "$folder" -type f -name 'part-*' | wc -l) files," \
  "$(find "$folder" -type f -name 'part-*' -printf '%s\n' | awk '{ s += $1 } END { print s }')" \
  "bytes, $($scan -q -c -r "$folder") items"
report "quav-scan -r" "$t_r" "rg -o" "$t_rg" 1.5
echo "  processor time: quav-scan -r $(cpu "$scan -q -r -o '$dir/out-r.txt' '$folder' 2>/dev/null")s," \
  "rg -o $(cpu "rg -o '$regex' '$folder'")s"

gz=$dir/$(basename "$corpus").gz
[ -s "$gz" ] && [ "$gz" -nt "$corpus" ] || { gzip -c "$corpus" >"$gz.part" && mv "$gz.part" "$gz"; }
cat "$gz" >/dev/null
read -r t_z t_zcat < <(alternating "$scan -q -z -o '$dir/out-z.txt' '$gz'" \
  "zcat '$gz' | $scan -q -o '$dir/out-zcat.txt' -")
echo "gzipped corpus: $(stat -c %s "$gz") bytes for $(stat -c %s "$corpus")"
report "quav-scan -z" "$t_z" "zcat | quav-scan -" "$t_zcat" 1.2
echo "  processor time: quav-scan -z $(cpu "$scan -q -z -o '$dir/out-z.txt' '$gz'")s," \
  "zcat | quav-scan - $(cpu "zcat '$gz' | $scan -q -o '$dir/out-zcat.txt' -")s"
cmp -s "$dir/out-z.txt" "$dir/out-zcat.txt" || echo "quav-scan -z and zcat | quav-scan - DIFFER"

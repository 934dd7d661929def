#!/usr/bin/env bash
# Measures quav-scan on many inputs and on compressed input:
#   - a folder of 10 000 small files (100 MiB in all) with -r, against `rg -o` with the regex
#     bench/run.sh uses, over the same folder (target <= 1.5 x);
#   - the corpus gzipped, with -z, against `zcat FILE | quav-scan -` (target <= 1.2 x).
# Prints times, ratios and whether each target is met. Expects scripts/build to have run.
#
# Usage: bench/inputs_bench.sh [SIZE_MIB]   (the gzipped corpus, default 1024; files go to
#                                            $BENCH_DIR or /tmp/quav-bench)
set -euo pipefail
cd "$(dirname "$0")/.."
size_mib=${1:-1024}
dir=${BENCH_DIR:-/tmp/quav-bench}
scan=build/cli/quav-scan
mkdir -p "$dir"
command -v rg >/dev/null || { echo "inputs_bench.sh: needs ripgrep (bench/run.sh installs it)" >&2; exit 1; }

# Best of three wall-clock seconds of a shell command line (output discarded).
best_of_three() {
  local best_s=""
  for _ in 1 2 3; do
    local start end s
    start=$(date +%s.%N)
    bash -c "$1" >/dev/null 2>&1 || true
    end=$(date +%s.%N)
    s=$(echo "$end - $start" | bc -l)
    if [ -z "$best_s" ] || (( $(echo "$s < $best_s" | bc -l) )); then best_s=$s; fi
  done
  printf '%.3f' "$best_s"
}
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
t_r=$(best_of_three "$scan -q -r -o '$dir/out-r.txt' '$folder'")
t_rg=$(best_of_three "rg -o '$regex' '$folder'")
echo "folder: $(find "$folder" -type f -name 'part-*' | wc -l) files," \
  "$(find "$folder" -type f -name 'part-*' -printf '%s\n' | awk '{ s += $1 } END { print s }')" \
  "bytes, $($scan -q -c -r "$folder") items"
report "quav-scan -r" "$t_r" "rg -o" "$t_rg" 1.5

corpus=$dir/corpus-${size_mib}m.txt
[ -s "$corpus" ] || build/bench/make_corpus $((size_mib << 20)) "$corpus"
gz=$corpus.gz
[ -s "$gz" ] || gzip -c "$corpus" >"$gz"
cat "$gz" >/dev/null
t_z=$(best_of_three "$scan -q -z -o '$dir/out-z.txt' '$gz'")
t_zcat=$(best_of_three "zcat '$gz' | $scan -q -o '$dir/out-zcat.txt' -")
echo "gzipped corpus: $(stat -c %s "$gz") bytes for $(stat -c %s "$corpus")"
report "quav-scan -z" "$t_z" "zcat | quav-scan -" "$t_zcat" 1.2
cmp -s "$dir/out-z.txt" "$dir/out-zcat.txt" || echo "quav-scan -z and zcat | quav-scan - DIFFER"

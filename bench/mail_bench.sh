#!/usr/bin/env bash
# Measures quav-scan --addresses reading a mailbox as mail against --addresses --no-mail on the
# same file (its bytes as they are): a generated mbox of SIZE_MIB (base64 and quoted-printable
# parts mixed, HTML, forwarded messages, UTF-16 attachments), medians of RUNS alternating runs,
# and the peak memory of both, and of one message of SIZE_MIB on its own (one base64 part),
# which shows that memory does not follow a message's size.
#
# Usage: bench/mail_bench.sh [SIZE_MIB] [RUNS]   (default 1024 and 3; the mailboxes are written
#        once to $BENCH_DIR or /tmp/quav-bench and kept there)
# Target: --addresses <= 3 x --addresses --no-mail; memory bounded whatever one message's size.
# In the same runs bench/mail_floor parses the mailbox with GMime alone and decodes its text
# parts, which is the least that reading it as mail can cost.
# The runs are nice'd: on a shared machine, say how loaded it was with the figures.
set -euo pipefail
cd "$(dirname "$0")/.."
size_mib=${1:-1024}
runs=${2:-3}
dir=${BENCH_DIR:-/tmp/quav-bench}
mkdir -p "$dir"
scripts/setup bench
scripts/build >/dev/null
scan=build/cli/quav-scan
box=$dir/mail-${size_mib}m.mbox
huge=$dir/huge-message-${size_mib}m.mbox
[ -s "$box" ] || nice python3 bench/make_mbox.py $((size_mib << 20)) "$box"
[ -s "$huge" ] || nice python3 bench/make_mbox.py $((size_mib << 20)) "$huge" --huge
cat "$box" "$huge" >/dev/null

# Wall seconds, processor seconds (user + system) and peak RSS in KiB of one run.
# time writes its figures to a file of their own, as the command's standard error is discarded.
times=$(mktemp)
trap 'rm -f "$times"' EXIT
once() {
  /usr/bin/time -o "$times" -f '%e %U %S %M' nice "$@" >/dev/null 2>/dev/null || true
  awk '{printf "%s %.2f %s\n", $1, $2 + $3, $4}' "$times"
}
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

floor=build/bench/mail_floor
mail_wall=() mail_cpu=() mail_rss=() raw_wall=() raw_cpu=() raw_rss=() floor_wall=() floor_cpu=()
for _ in $(seq "$runs"); do
  read -r w c m < <(once $scan --addresses -q -o "$dir/mail-addresses.txt" "$box")
  mail_wall+=("$w") mail_cpu+=("$c") mail_rss+=("$m")
  read -r w c m < <(once $scan --addresses --no-mail -q -o "$dir/raw-addresses.txt" "$box")
  raw_wall+=("$w") raw_cpu+=("$c") raw_rss+=("$m")
  read -r w c _ < <(once $floor "$box")
  floor_wall+=("$w") floor_cpu+=("$c")
done
read -r huge_wall huge_cpu huge_rss < <(once $scan --addresses -q -o "$dir/huge-addresses.txt" "$huge")
read -r hugez_wall _ hugez_rss < <(once sh -c "gzip -1c '$huge' | $scan --addresses -q -z -o '$dir/huge-addresses.txt' -")

t_mail=$(median "${mail_wall[@]}") t_raw=$(median "${raw_wall[@]}")
c_mail=$(median "${mail_cpu[@]}") c_raw=$(median "${raw_cpu[@]}")
ratio=$(echo "$t_mail / $t_raw" | bc -l)
cpu_ratio=$(echo "$c_mail / $c_raw" | bc -l)
messages=$(grep -c '^From ' "$box" || true)
printf 'mailbox: %s MiB, %s messages; load average: %s\n' "$size_mib" "$messages" \
  "$(cut -d' ' -f1-3 /proc/loadavg)"
printf 'items: --addresses %s (%s distinct), --no-mail %s (%s distinct)\n' \
  "$(wc -l <"$dir/mail-addresses.txt")" "$(sort -u "$dir/mail-addresses.txt" | wc -l)" \
  "$(wc -l <"$dir/raw-addresses.txt")" "$(sort -u "$dir/raw-addresses.txt" | wc -l)"
printf '%-34s %s\n' "--addresses -o, wall (runs)" "$t_mail s (${mail_wall[*]})" \
  "--addresses --no-mail -o" "$t_raw s (${raw_wall[*]})" \
  "--addresses -o, processor" "$c_mail s" "--addresses --no-mail -o, processor" "$c_raw s"
printf 'ratio, wall: %.2f, processor: %.2f   (target <= 3: %s)\n' "$ratio" "$cpu_ratio" \
  "$( (( $(echo "$ratio <= 3" | bc -l) )) && echo met || echo MISSED)"
t_floor=$(median "${floor_wall[@]}") c_floor=$(median "${floor_cpu[@]}")
printf 'GMime alone (bench/mail_floor): %s s wall, %s s processor: %.2f x --no-mail in processor\n' \
  "$t_floor" "$c_floor" "$(echo "$c_floor / $c_raw" | bc -l)"
printf 'peak RSS: --addresses %s KiB, --no-mail %s KiB\n' "$(median "${mail_rss[@]}")" \
  "$(median "${raw_rss[@]}")"
printf 'one message of %s MiB: %s s, peak RSS %s KiB; gzipped through a pipe with -z: %s s, %s KiB\n' \
  "$size_mib" "$huge_wall" "$huge_rss" "$hugez_wall" "$hugez_rss"

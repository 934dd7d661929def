#!/usr/bin/env bash
# Measures quav-scan --addresses reading a mailbox as mail: on every core, on two (taskset -c
# 0,1) and on one (taskset -c 0), against GMime alone on one core (bench/mail_floor: the least
# that reading it as mail can cost) and against the Python script a user would write
# (bench/mail_python.py), medians of RUNS runs taken by turns; checks that the items are the same
# to the byte on one, two and every core, from the file, a pipe and a .tar.gz; and shows what
# bounds memory: a message of 1 000 000 parts (peak RSS, and the exit status under
# ulimit -v 262144) and one message of SIZE_MIB (one base64 part).
#
# Usage: bench/mail_bench.sh [SIZE_MIB] [RUNS]   (default 1024 and 3; the mailboxes are written
#        once to $BENCH_DIR or /tmp/quav-bench and kept there; QUAV_BUILD names a build to use
#        as it is, instead of scripts/setup and scripts/build)
# Targets: every core <= 0.05 x the Python script; every core >= 5 x one core on eight cores,
# two >= 1.7 x one; one core <= 1.5 x mail_floor on one core; the same items every way; a
# message of 1 000 000 parts within 64 MiB, and exit 0 or 2 under the limit.
# The runs are nice'd: on a shared machine, say how loaded it was with the figures.
set -euo pipefail
cd "$(dirname "$0")/.."
size_mib=${1:-1024}
runs=${2:-3}
dir=${BENCH_DIR:-/tmp/quav-bench}
mkdir -p "$dir"
if [ -z "${QUAV_BUILD:-}" ]; then
  scripts/setup bench
  scripts/build >/dev/null
fi
build=${QUAV_BUILD:-build}
scan=$build/cli/quav-scan
floor=$build/bench/mail_floor
box=$dir/mail-${size_mib}m.mbox
huge=$dir/huge-message-${size_mib}m.mbox
parts=$dir/million-parts.eml
[ -s "$box" ] || nice python3 bench/make_mbox.py $((size_mib << 20)) "$box"
[ -s "$huge" ] || nice python3 bench/make_mbox.py $((size_mib << 20)) "$huge" --huge
[ -s "$parts" ] || python3 -c '
import sys
with open(sys.argv[1], "w") as out:
    out.write("From: a@example.org\nContent-Type: multipart/mixed; boundary=b\n\n")
    out.write("--b\n\nx\n" * 1000000)' "$parts"
cat "$box" "$huge" >/dev/null
last=$(nproc)
last=$((last - 1))

# Wall seconds, processor seconds (user + system) and peak RSS in KiB of one run.
# time writes its figures to a file of their own, as the command's standard error is discarded.
times=$(mktemp)
trap 'rm -f "$times"' EXIT
once() {
  /usr/bin/time -o "$times" -f '%e %U %S %M' nice "$@" >/dev/null 2>/dev/null || true
  awk '{printf "%s %.2f %s\n", $1, $2 + $3, $4}' "$times"
}
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
ratio() { echo "$1 / $2" | bc -l; }
verdict() { (($(echo "$1" | bc -l))) && echo met || echo MISSED; }

all=() two=() one=() floor1=() py=() rss=() one_cpu=() floor_cpu=()
for _ in $(seq "$runs"); do
  read -r w _ m < <(once taskset -c "0-$last" $scan --addresses -q -c "$box")
  all+=("$w") rss+=("$m")
  read -r w _ _ < <(once taskset -c 0,1 $scan --addresses -q -c "$box")
  two+=("$w")
  read -r w c _ < <(once taskset -c 0 $scan --addresses -q -c "$box")
  one+=("$w") one_cpu+=("$c")
  read -r w c _ < <(once taskset -c 0 $floor "$box")
  floor1+=("$w") floor_cpu+=("$c")
  read -r w _ _ < <(once python3 bench/mail_python.py "$box")
  py+=("$w")
done
t_all=$(median "${all[@]}") t_two=$(median "${two[@]}") t_one=$(median "${one[@]}")
t_floor=$(median "${floor1[@]}") t_py=$(median "${py[@]}")
printf 'mailbox: %s MiB, %s messages, %s cores; load average after: %s\n' "$size_mib" \
  "$(grep -c '^From ' "$box" || true)" "$((last + 1))" "$(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-44s %s\n' \
  "quav-scan --addresses -q -c, every core" "$t_all s (${all[*]}), peak RSS $(median "${rss[@]}") KiB" \
  "the same, taskset -c 0,1" "$t_two s (${two[*]})" \
  "the same, taskset -c 0" "$t_one s (${one[*]})" \
  "bench/mail_floor, taskset -c 0" "$t_floor s (${floor1[*]})" \
  "bench/mail_python.py" "$t_py s (${py[*]})"
r=$(ratio "$t_all" "$t_py")
printf 'every core / Python: %.3f (target <= 0.05: %s)\n' "$r" "$(verdict "$r <= 0.05")"
r=$(ratio "$t_one" "$t_all")
printf 'one core / every core: %.2f (target >= 5 on eight: %s)\n' "$r" "$(verdict "$r >= 5")"
r=$(ratio "$t_one" "$t_two")
printf 'one core / two: %.2f (target >= 1.7: %s)\n' "$r" "$(verdict "$r >= 1.7")"
r=$(ratio "$t_one" "$t_floor")
printf 'one core / mail_floor on one: %.2f (target <= 1.5: %s)\n' "$r" "$(verdict "$r <= 1.5")"
# On one core the processor time is the work itself; the wall time also holds what a busy host
# took from that core meanwhile, which moves from one run to the next.
r=$(ratio "$(median "${one_cpu[@]}")" "$(median "${floor_cpu[@]}")")
printf 'the same in processor time: %.2f (%s s against %s s)\n' "$r" \
  "$(median "${one_cpu[@]}")" "$(median "${floor_cpu[@]}")"

# The same items, to the byte, every way.
ways=()
for cores in 0 0,1 "0-$last"; do
  ways+=("$(taskset -c "$cores" $scan --addresses -q --counts "$box" 2>/dev/null | md5sum)")
  ways+=("$(taskset -c "$cores" sh -c "cat '$box' | $scan --addresses -q --counts -" 2>/dev/null |
    md5sum)")
done
tgz=$dir/mail-${size_mib}m.tar.gz
[ -s "$tgz" ] || tar -C "$dir" -czf "$tgz" "$(basename "$box")"
ways+=("$($scan --addresses -q -z --counts "$tgz" 2>/dev/null | md5sum)")
distinct=$(printf '%s\n' "${ways[@]}" | sort -u | wc -l)
printf 'items on 1, 2 and %s cores, from the file, a pipe and a .tar.gz: %s\n' "$((last + 1))" \
  "$( ((distinct == 1)) && echo the same || echo DIFFERENT)"

read -r w _ m < <(once $scan --addresses -q -c "$parts")
status=0
(ulimit -v 262144 && $scan --addresses -q -c "$parts" >/dev/null 2>&1) || status=$?
printf 'a message of 1 000 000 parts: %s s, peak RSS %s KiB (target 65536: %s); under ulimit -v 262144: exit %s\n' \
  "$w" "$m" "$(verdict "$m <= 65536")" "$status"
read -r w _ m < <(once $scan --addresses -q -c "$huge")
printf 'one message of %s MiB: %s s, peak RSS %s KiB\n' "$size_mib" "$w" "$m"

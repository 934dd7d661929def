#!/usr/bin/env bash
# The README's recipe for more mail than one machine scans in good time, run on one machine: GNU
# parallel splits the inputs into shards, each shard is one quav-scan run writing its counts, and
# --merge makes them one list. That list must be, byte for byte, what one run over all the inputs
# gives, in every form of the output.
# Usage: tests/scale_out_test.sh BUILD_DIR [EMULATOR...]   (a cross build's quav-scan runs under
# the emulator, qemu-aarch64 say)
set -euo pipefail
quav_scan=("${@:2}" "$(realpath "$1/cli/quav-scan")")
command -v parallel >/dev/null || {
  echo "scale_out_test: GNU parallel is missing (scripts/setup installs it)" >&2
  exit 1
}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# Mail made up here, so that the test does not depend on what the machine holds: addresses that
# repeat across files and within them, in several letter cases, and names that need -print0.
mkdir -p "mail/sub dir" parts
RANDOM=19
for i in $(seq 1 48); do
  {
    for j in $(seq 1 $((RANDOM % 40 + 1))); do
      n=$((RANDOM % 97))
      case $((RANDOM % 4)) in
        0) echo "From: User $n <user$n@example.com>" ;;
        1) echo "cc: USER$n@Example.com, list-$((n % 7))@lists.example.org" ;;
        2) echo " reply to team$((n % 13))@corp.example.net please" ;;
        *) echo "no address on this line, only text $n" ;;
      esac
    done
  } >"mail/$((i % 3 == 0 ? 1 : 0))$i.eml"
done
mv mail/*1?.eml "mail/sub dir/" 2>/dev/null || true
printf 'odd name a@b.com\n' >"mail/line
break.eml"
# Real Debian text too, where the machine has it.
for f in /usr/share/doc/*/copyright; do
  [ -f "$f" ] || continue
  cp "$f" "mail/$(basename "$(dirname "$f")").copyright"
  [ "$(find mail -name '*.copyright' | wc -l)" -lt 40 ] || break
done

find mail -type f -print0 >files.list
# The recipe: as many shards as job slots, each run writing its counts, then one merge. A shard
# that finds nothing exits 1; only 2 (trouble) is a failure.
status=0
parallel --will-cite -0 -X -j 4 -a files.list \
  "${quav_scan[@]}" -q --counts -o 'parts/part.{#}.counts' {} || status=$?
shards=$(find parts -name 'part.*.counts' | wc -l)
if [ "$shards" -lt 2 ]; then
  echo "scale_out_test: parallel made $shards shard(s), not several (exit $status)" >&2
  exit 1
fi

failures=0
for form in "" "--counts" "--csv" "--json" "-u" "-c" "-u -c"; do
  # shellcheck disable=SC2086 # a form is several words or none
  "${quav_scan[@]}" -q $form --null --files-from=files.list >one.out || [ $? -eq 1 ]
  # shellcheck disable=SC2086
  "${quav_scan[@]}" -q $form --merge parts/part.*.counts >merged.out || [ $? -eq 1 ]
  if ! cmp -s one.out merged.out; then
    echo "scale_out_test: '$form': the merge of $shards shards differs from one run" >&2
    diff one.out merged.out | head -n 10 >&2 || true
    failures=$((failures + 1))
  fi
done
"${quav_scan[@]}" -q --null --files-from=files.list -o one.txt
"${quav_scan[@]}" -q --merge -o merged.txt parts/part.*.counts
cmp one.txt merged.txt || failures=$((failures + 1))
[ -s one.txt ] || { echo "scale_out_test: the corpus gave no items" >&2; exit 1; }
[ "$failures" -eq 0 ] || exit 1
echo "scale_out_test: $shards shards merged give what one run gives ($(wc -l <one.txt) items)"

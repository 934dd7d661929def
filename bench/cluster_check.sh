#!/usr/bin/env bash
# The README's recipes past one machine, run on real engines on this one: GNU parallel over ssh
# (an sshd of its own on 127.0.0.1, with a key made for the run, `-S 1/127.0.0.1,:` and `--trc`,
# so that every file travels to the "remote" host and its counts come back), and the Slurm array
# on a one-node Slurm (munged, slurmctld and slurmd on localhost, configured in a scratch folder,
# started and stopped here). Each merge must give, byte for byte, what one run over all the
# inputs gives, for both rule sets and every form (the list, --counts, -u, --csv, --json).
#
# The corpus is real text no one here wrote: the machine's Debian changelogs (decompressed) and
# copyright files, dpkg's status file, and a file of UTF-8 addresses in several scripts.
#
# Needs root (sshd, munged, the Slurm daemons) and openssh-server, rsync and parallel (scripts/setup
# ci), slurm-wlm and munge (scripts/setup cluster). Takes a few minutes.
# Usage: bench/cluster_check.sh QUAV_SCAN [parallel|slurm]...   (both when none is named)
# QUAV_CLUSTER_FILES sets how many files of /usr/share/doc the corpus takes (300); .ci/run runs
# the GNU parallel part alone on 40.
set -euo pipefail

quav=$(realpath "${1:?usage: bench/cluster_check.sh QUAV_SCAN [parallel] [slurm]}")
shift
parts=("$@")
[ ${#parts[@]} -eq 0 ] && parts=(parallel slurm)
files_wanted=${QUAV_CLUSTER_FILES:-300}
[ "$(id -u)" -eq 0 ] || { echo "cluster_check: needs root (sshd, munged, slurmd)" >&2; exit 2; }

work=$(mktemp -d /tmp/quav-cluster.XXXXXX)
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  done
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
bindir=$work/bin
mkdir -p "$bindir" corpus
ln -s "$quav" "$bindir/quav-scan"
export PATH="$bindir:$PATH"

# A free TCP port on 127.0.0.1.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# --- the corpus
n=0
for f in /usr/share/doc/*/changelog.Debian.gz; do
  [ $n -ge $((files_wanted / 2)) ] && break
  pkg=$(basename "$(dirname "$f")")
  zcat "$f" >"corpus/$pkg.changelog" 2>/dev/null || continue
  n=$((n + 1))
done
for f in /usr/share/doc/*/copyright; do
  [ $n -ge "$files_wanted" ] && break
  pkg=$(basename "$(dirname "$f")")
  cp "$f" "corpus/$pkg.copyright" 2>/dev/null || continue
  n=$((n + 1))
done
cp /var/lib/dpkg/status corpus/dpkg-status
printf '%s\n' 'Jürgen Groß <jürgen.groß@bücher.de>' 'ünïcödé@exämple.org, José <josé@correo.es>' \
  '山田 <山田@例え.jp>' 'Θεός <θεός@παράδειγμα.ελ>' 'Zoë zoë@example.com; ZOË@Example.COM' \
  'plain a@b.com a@b.com' >corpus/utf8-addresses.txt
# Names with a space and a quote, as users give files.
cp corpus/utf8-addresses.txt "corpus/odd name's file.txt"
find corpus -type f | sort >files.list
echo "corpus: $(wc -l <files.list) files, $(du -sh corpus | cut -f1)"

rules_sets=("" "--addresses")
forms=("" "--counts" "-u" "--csv" "--json")
failures=0

# Compares the merge of the shards PARTS/part.*.counts with one run over the files of LIST, in
# every form. Usage: compare_forms ENGINE RULES LIST PARTS
compare_forms() {
  local engine=$1 rules=$2 list=$3 shards=$4 form one merged lines
  for form in "${forms[@]}"; do
    # shellcheck disable=SC2086
    one=$(quav-scan -q $rules $form --files-from="$list" | tee one.out | sha256sum)
    lines=$(wc -l <one.out)
    # shellcheck disable=SC2086
    merged=$(quav-scan -q $form --merge "$shards"/part.*.counts | sha256sum)
    if [ "$one" = "$merged" ]; then
      echo "  $engine ${rules:-(delimited)} ${form:-(list)}: the same, $lines lines"
    else
      echo "  $engine ${rules:-(delimited)} ${form:-(list)}: DIFFERS" >&2
      failures=$((failures + 1))
    fi
  done
}

# --- GNU parallel over ssh
start_sshd() {
  mkdir -p ssh /run/sshd
  ssh-keygen -q -t ed25519 -N '' -f ssh/host_key
  ssh-keygen -q -t ed25519 -N '' -f ssh/client_key
  cp ssh/client_key.pub ssh/authorized_keys
  local port
  port=$(free_port)
  cat >ssh/sshd_config <<EOF
ListenAddress 127.0.0.1
Port $port
HostKey $work/ssh/host_key
AuthorizedKeysFile $work/ssh/authorized_keys
PidFile $work/ssh/sshd.pid
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
StrictModes no
UsePAM no
EOF
  cat >ssh/config <<EOF
Host 127.0.0.1
  Port $port
  IdentityFile $work/ssh/client_key
  StrictHostKeyChecking no
  UserKnownHostsFile /dev/null
  BatchMode yes
  LogLevel ERROR
EOF
  /usr/sbin/sshd -D -f ssh/sshd_config -E "$work/ssh/sshd.log" </dev/null &
  pids+=($!)
  for _ in $(seq 50); do
    ssh -F ssh/config 127.0.0.1 true 2>/dev/null && break
    sleep 0.2
  done
  ssh -F ssh/config 127.0.0.1 true
  echo "sshd on 127.0.0.1:$port"
}

run_parallel() {
  start_sshd
  local rules
  for rules in "${rules_sets[@]}"; do
    rm -rf parts && mkdir parts
    # The README's recipe without a shared file system: each file sent to a host with its
    # counts brought back (--trc), one file a job, quav-scan named by its path on the "remote" host
# (its login shell's PATH does not have it). A shard that finds nothing exits 1.
    (cd corpus && find . -type f -print0 |
      parallel -0 -j 2 -S 1/127.0.0.1,: --ssh "ssh -F $work/ssh/config" \
        --trc {}.counts "$quav -q $rules --counts -o {}.counts {} || [ \$? -eq 1 ]")
    # Every input came back as its counts, and only they did.
    local back
    back=$(find corpus -name '*.counts' | wc -l)
    [ "$back" -eq "$(wc -l <files.list)" ] || {
      echo "  parallel: $back counts files for $(wc -l <files.list) inputs" >&2
      failures=$((failures + 1))
    }
    find corpus -name '*.counts' -print0 | xargs -0 -I{} mv {} parts/
    # One name a shard, as the merge below reads them.
    (cd parts && i=0 && for f in *.counts; do i=$((i + 1)); mv -- "$f" "part.$i.counts"; done)
    compare_forms "parallel over ssh" "$rules" files.list parts
  done
  # The jobs that ran on the ssh host: sshd saw as many sessions.
  echo "  sessions on sshd: $(grep -c 'Accepted publickey' ssh/sshd.log || true)"
}

# --- a one-node Slurm
start_slurm() {
  mkdir -p munge slurm/state slurm/spool slurm/log
  dd if=/dev/urandom of=munge/munge.key bs=1024 count=1 status=none
  chmod 600 munge/munge.key
  /usr/sbin/munged --force --key-file="$work/munge/munge.key" --socket="$work/munge/socket" \
    --pid-file="$work/munge/munged.pid" --log-file="$work/munge/munged.log" \
    --seed-file="$work/munge/seed"
  for _ in $(seq 50); do [ -s munge/munged.pid ] && break; sleep 0.1; done
  pids+=("$(cat munge/munged.pid)")
  local host ctl_port node_port
  host=$(hostname -s)
  ctl_port=$(free_port)
  node_port=$(free_port)
  cat >slurm/slurm.conf <<EOF
ClusterName=quavcheck
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$ctl_port
SlurmdPort=$node_port
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket=$work/munge/socket
CredType=cred/munge
StateSaveLocation=$work/slurm/state
SlurmdSpoolDir=$work/slurm/spool
SlurmctldPidFile=$work/slurm/slurmctld.pid
SlurmdPidFile=$work/slurm/slurmd.pid
SlurmctldLogFile=$work/slurm/log/slurmctld.log
SlurmdLogFile=$work/slurm/log/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
MpiDefault=none
ReturnToService=2
SchedulerType=sched/backfill
NodeName=$host NodeAddr=127.0.0.1 CPUs=$(nproc) State=UNKNOWN
PartitionName=check Nodes=$host Default=YES MaxTime=INFINITE State=UP
EOF
  export SLURM_CONF=$work/slurm/slurm.conf
  slurmctld -D -f "$SLURM_CONF" >slurm/log/slurmctld.out 2>&1 &
  pids+=($!)
  slurmd -D -f "$SLURM_CONF" -N "$host" >slurm/log/slurmd.out 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do
    sinfo -h -o '%T' 2>/dev/null | grep -qE '^(idle|mixed|allocated)' && break
    sleep 0.2
  done
  echo "slurm: $(sinfo -h -o '%P %D %T %c')"
}

# Waits until the job `id` has left the queue.
wait_job() {
  for _ in $(seq 600); do
    [ -z "$(squeue -h -j "$1" 2>/dev/null)" ] && return 0
    sleep 0.5
  done
  echo "cluster_check: job $1 never ended" >&2
  return 1
}

run_slurm() {
  start_slurm
  local rules shared=$work/shared jobid
  for rules in "${rules_sets[@]}"; do
    rm -rf "$shared" && mkdir -p "$shared/parts"
    ln -s "$work/corpus" "$shared/mail"
    # The README's recipe, with /shared here and the rule set added.
    find "$shared/mail/" -type f | sort >"$shared/files.list"
    jobid=$(sbatch --parsable --output="$shared/task.%a.log" --array=1-16 --wrap "awk -v k=\"\$SLURM_ARRAY_TASK_ID\" -v n=\"\$SLURM_ARRAY_TASK_COUNT\" \
        \"NR % n == k % n\" $shared/files.list |
      quav-scan -q $rules --counts --files-from=- -o $shared/parts/part.\$SLURM_ARRAY_TASK_ID.counts")
    # once every task is done (sbatch --dependency=afterok:JOBID):
    sbatch --wait --quiet --output="$shared/merge.log" --dependency="afterok:$jobid" \
      --wrap "quav-scan -q --merge -o $shared/addresses.txt $shared/parts/part.*.counts"
    wait_job "$jobid"
    echo "  slurm ${rules:-(delimited)}: job $jobid, $(find "$shared/parts" -type f | wc -l) parts"
    # The result file the README's merge wrote, with its CR LF, against one run's.
    # shellcheck disable=SC2086
    quav-scan -q $rules -o one.txt --files-from="$shared/files.list" || true
    if cmp -s one.txt "$shared/addresses.txt"; then
      echo "  slurm ${rules:-(delimited)} -o: the same, $(wc -l <one.txt) items"
    else
      echo "  slurm ${rules:-(delimited)} -o: DIFFERS" >&2
      failures=$((failures + 1))
    fi
    compare_forms "slurm" "$rules" "$shared/files.list" "$shared/parts"
  done
}

for part in "${parts[@]}"; do
  case $part in
    parallel) echo "== GNU parallel over ssh"; run_parallel ;;
    slurm) echo "== Slurm array"; run_slurm ;;
    *) echo "cluster_check: no part '$part' (parallel, slurm)" >&2; exit 2 ;;
  esac
done
if [ "$failures" -ne 0 ]; then
  echo "cluster_check: $failures merges differ from one run" >&2
  exit 1
fi
echo "cluster_check: every merge is what one run over all the inputs gives"

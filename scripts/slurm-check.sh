#!/bin/bash
# Trains through a real Slurm cluster of one node and checks the database
# against the one of a single process.   usage: slurm-check.sh VQFTRAIN
#
# Installs Debian's slurm-wlm and munge when they are missing, starts munged,
# slurmctld and slurmd as root on this machine (every file, socket and port
# of their own under a temporary directory, talking over 127.0.0.1 only),
# waits for the node, submits scripts/slurm-train.sh with sbatch --wait on
# a few short synthetic clips (made with GStreamer's audiotestsrc), and
# compares the bytes. The daemons are stopped, by their pids, however the
# script ends. Needs root (slurmd runs jobs as their users).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
trainer=$(realpath "${1:?usage: $0 VQFTRAIN}")
NODE_WAIT=${NODE_WAIT:-60}  # seconds for the node to come up
JOB_WAIT=${JOB_WAIT:-600}   # seconds for the training job

fail() {
  echo "slurm-check: $*" >&2
  exit 1
}
[ "$(id -u)" -eq 0 ] || fail "needs root: slurmd starts the jobs"

install_packages() {
  local p missing=()
  for p in slurm-wlm munge; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return
  apt-get -o DPkg::Lock::Timeout=600 update -qq
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
}

tmp=$(mktemp -d /tmp/vqf-slurm.XXXXXX)
chmod 755 "$tmp"
pids=()
stop_daemons() {
  local status=$? f pid
  for f in "$tmp"/slurmd.pid "$tmp"/slurmctld.pid "$tmp"/munge/munged.pid; do
    pid=$(cat "$f" 2>/dev/null) || continue
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  done
  if [ $status -ne 0 ]; then
    for f in "$tmp"/*.log "$tmp"/munge/munged.log; do
      [ -s "$f" ] && { echo "--- $f"; tail -n 20 "$f"; }
    done >&2
  fi
  rm -rf "$tmp"
  exit $status
}
trap stop_daemons EXIT
trap 'exit 130' INT TERM HUP

install_packages
command -v sbatch >/dev/null || fail "sbatch is missing after installing slurm-wlm"

# munge: a key and a daemon of our own (socket, pid, log and seed here).
mkdir -m 711 "$tmp/munge"  # the socket's directory: others may enter
chown munge:munge "$tmp/munge"
key=/etc/munge/munge.key
if [ ! -s "$key" ]; then
  mkdir -p /etc/munge
  mungekey --create --keyfile="$key"
  chown munge:munge "$key"
  chmod 400 "$key"
fi
socket=$tmp/munge/munge.socket
runuser -u munge -- /usr/sbin/munged --socket="$socket" --key-file="$key" --pid-file="$tmp/munge/munged.pid" \
  --log-file="$tmp/munge/munged.log" --seed-file="$tmp/munge/munged.seed"
munge -S "$socket" -n | unmunge -S "$socket" >/dev/null || fail "munge does not work (see above)"

# Slurm: controller and node on this host, ports that a system cluster
# would not use.
host=$(hostname -s)
cpus=$(nproc)
mkdir -p "$tmp/spool" "$tmp/state"
export SLURM_CONF=$tmp/slurm.conf
cat >"$SLURM_CONF" <<EOF
ClusterName=vqfcheck
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=16817
SlurmdPort=16818
SlurmUser=root
AuthType=auth/munge
AuthInfo=socket=$socket
CredType=cred/munge
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
ReturnToService=2
MpiDefault=none
StateSaveLocation=$tmp/state
SlurmdSpoolDir=$tmp/spool
SlurmctldPidFile=$tmp/slurmctld.pid
SlurmdPidFile=$tmp/slurmd.pid
SlurmctldLogFile=$tmp/slurmctld.log
SlurmdLogFile=$tmp/slurmd.log
NodeName=$host NodeAddr=127.0.0.1 CPUs=$cpus State=UNKNOWN
PartitionName=check Nodes=$host Default=YES MaxTime=INFINITE State=UP
EOF
slurmctld -f "$SLURM_CONF"
slurmd -f "$SLURM_CONF"

# The node is up once sinfo calls it idle.
waited=0
until sinfo -h -N -o %t 2>/dev/null | grep -qx idle; do
  [ $waited -ge "$NODE_WAIT" ] && fail "the node did not come up within $NODE_WAIT s (sinfo: $(sinfo -h -N -o '%t %E' 2>&1))"
  sleep 1
  waited=$((waited + 1))
done
echo "slurm-check: node $host idle after ${waited} s ($cpus CPUs)"

# A small training: two modes, a few passes, short clips of both layouts
# and three rates. The work area is what the jobs share (this one node).
clips=$tmp/clips
mkdir -p "$clips"
n=0
for wave in sine saw triangle pink-noise ticks square; do
  for rate in 8000 11025 16000; do
    n=$((n + 1))
    channels=$((n % 2 + 1))
    gst-launch-1.0 -q audiotestsrc wave=$wave freq=$((110 * n)) num-buffers=12 samplesperbuffer=1024 \
      ! "audio/x-raw,format=S16LE,rate=$rate,channels=$channels" ! wavenc \
      ! filesink location="$clips/$wave-$rate.wav"
  done
done
options=(--mode 8/8 --mode 11/10 --iterations 2 --hold-out 4 "$clips"/*.wav)
"$trainer" -q "${options[@]}" -o "$tmp/plain.cdb"
job=$(timeout "$JOB_WAIT" sbatch --parsable --wait --ntasks=4 --output="$tmp/job.log" "$here/slurm-train.sh" \
  "$trainer" --work "$tmp/work" "${options[@]}" -o "$tmp/slurm.cdb") ||
  fail "the training job failed or took over $JOB_WAIT s: $(tail -n 5 "$tmp/job.log" 2>/dev/null)"
cmp "$tmp/plain.cdb" "$tmp/slurm.cdb" || fail "the database trained through Slurm differs from the one-process one"
steps=$(grep -c "pass [0-9]*: [0-9]* clips encoded" "$tmp/job.log" || true)
echo "slurm-check: job $job trained through Slurm ($steps passes of 4 shard jobs): the same bytes as one process"

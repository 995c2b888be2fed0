#!/bin/bash
# Trains through a real Slurm cluster of one node and checks the database
# against the one of a single process.   usage: slurm-check.sh VQFTRAIN
#
# Starts the cluster of scripts/slurm-local.sh (root; it installs slurm-wlm
# and munge when they are missing), submits scripts/slurm-train.sh with
# sbatch --wait on a few short synthetic clips (made with GStreamer's
# audiotestsrc) and compares the bytes. The daemons are stopped however
# the script ends.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
trainer=$(realpath "${1:?usage: $0 VQFTRAIN}")
JOB_WAIT=${JOB_WAIT:-600} # seconds for the training job
. "$here/slurm-local.sh"

tmp=$(mktemp -d /tmp/vqf-slurm.XXXXXX)
chmod 755 "$tmp" # munged (its own user) reaches its files below
finish() {
  local status=$?
  set +e # whatever fails here, the daemons are stopped
  [ $status -eq 0 ] || { slurm_local_logs; tail -n 20 "$tmp/job.log" 2>/dev/null; } >&2
  slurm_local_stop
  rm -rf "$tmp"
  exit $status
}
trap finish EXIT
trap 'exit 130' INT TERM HUP
fail() {
  echo "slurm-check: $*" >&2
  exit 1
}

mkdir "$tmp/cluster"
slurm_local_start "$tmp/cluster"

# A small training: two modes, a few passes, short clips of both layouts
# and three rates.
clips=$tmp/clips
mkdir -p "$clips"
n=0
for wave in sine saw triangle pink-noise ticks square; do
  for rate in 8000 11025 16000; do
    n=$((n + 1))
    gst-launch-1.0 -q audiotestsrc wave=$wave freq=$((110 * n)) num-buffers=12 samplesperbuffer=1024 \
      ! "audio/x-raw,format=S16LE,rate=$rate,channels=$((n % 2 + 1))" ! wavenc \
      ! filesink location="$clips/$wave-$rate.wav"
  done
done
options=(--mode 8/8 --mode 11/10 --iterations 2 --hold-out 4 "$clips"/*.wav)
"$trainer" -q "${options[@]}" -o "$tmp/plain.cdb"
job=$(timeout "$JOB_WAIT" sbatch --parsable --wait --ntasks=4 --output="$tmp/job.log" "$here/slurm-train.sh" \
  "$trainer" --work "$tmp/work" "${options[@]}" -o "$tmp/slurm.cdb") ||
  fail "the training job failed or took over $JOB_WAIT s"
cmp "$tmp/plain.cdb" "$tmp/slurm.cdb" || fail "the database trained through Slurm differs from the one-process one"
passes=$(grep -c "clips encoded" "$tmp/job.log" || true)
echo "slurm-check: job $job trained $passes passes of 4 shard jobs through Slurm: the same bytes as one process"

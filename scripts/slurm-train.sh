#!/bin/bash
# The trainer on a Slurm cluster: a batch job whose script runs the
# trainer's driver, each shard job of every pass a job step of one task
# (srun --exclusive gives each step CPUs of its own, so the allocation's
# tasks run that many shards at once and the rest wait for a free one).
#
#   sbatch --ntasks=N [--cpus-per-task=C] [sbatch options] scripts/slurm-train.sh \
#       VQFTRAIN --work DIR [vqftrain options] -o OUT.cdb
#
# VQFTRAIN, DIR, the clips and OUT.cdb must be on a file system that every
# node of the allocation sees under the same names. The training runs as
# N shard jobs (VQF_TRAIN_SHARDS to choose another count), each with C
# threads. Submitted again with the same arguments after a job was stopped
# (a time limit, a lost node), it goes on from the pass it reached in DIR.
#SBATCH --job-name=vqftrain
#SBATCH --output=vqftrain-%j.log
set -euo pipefail
trainer=${1:?usage: sbatch --ntasks=N scripts/slurm-train.sh VQFTRAIN --work DIR [options] -o OUT.cdb}
shift
shards=${VQF_TRAIN_SHARDS:-${SLURM_NTASKS:?not in a Slurm job: submit this script with sbatch}}
cpus=${SLURM_CPUS_PER_TASK:-1}
exec "$trainer" --shards "$shards" -j "$cpus" \
  --launcher "srun --ntasks=1 --nodes=1 --cpus-per-task=$cpus --exclusive --quiet" "$@"

#!/bin/bash
# The trainer's wall time against its shard count, on this machine:
#   threads   one process, -j N (the peer: what one machine did before)
#   parallel  --shards N through GNU parallel (parallel -N0, this host)
#   slurm     --shards N as job steps of a batch job (scripts/slurm-train.sh)
#             on the one-node cluster of scripts/slurm-local.sh (needs root)
# Each shard job runs one thread. Every database must be the bytes of the
# first one (a run that differs stops the script). Per count and way, the
# median of REPS runs of the trainer's own wall time (its "wrote ... in X s";
# for slurm the time inside the batch job: sbatch --wait polls the
# controller at growing intervals, which would be measured with it), with
# the ratio to the threads of the same count; then the pass log's
# statistics files (size and merge time per pass) of the last sharded run.
#
#   bench/shard_scaling.sh VQFTRAIN CORPUS OUTDIR [COUNTS]
#   (MODE=44/48 ITERATIONS=0 REPS=1 WAYS="threads parallel slurm" by default;
#   OPTIONS: more trainer options, e.g. "--clips 30" to bound the memory of
#   a pass, which holds every vector of its clips)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
trainer=$(realpath "${1:?usage: $0 VQFTRAIN CORPUS OUTDIR [COUNTS]}")
corpus=$(realpath "${2:?corpus}")
out=$(realpath -m "${3:?outdir}")
counts=${4:-1 2 4 8 14}
MODE=${MODE:-44/48}
ITERATIONS=${ITERATIONS:-0}
REPS=${REPS:-1}
WAYS=${WAYS:-threads parallel slurm}
mkdir -p "$out"
chmod 755 "$out"
# shellcheck disable=SC2206
options=(--corpus "$corpus" --mode "$MODE" --iterations "$ITERATIONS" ${OPTIONS:-})

case " $WAYS " in *" slurm "*)
  . "$here/scripts/slurm-local.sh"
  rm -rf "$out/cluster" && mkdir "$out/cluster"
  trap slurm_local_stop EXIT
  trap 'exit 130' INT TERM HUP
  slurm_local_start "$out/cluster"
  sbatch --quiet --wait --output=/dev/null --wrap true ;; # the first job of a cluster waits longer
esac

# once WAY N LOG: one training; prints its wall time in seconds.
once() {
  local way=$1 n=$2 log=$3 db=$out/$1-$2.cdb begin end
  rm -rf "$out/work"
  begin=$(date +%s.%N)
  case $way in
    threads) "$trainer" "${options[@]}" -j "$n" -o "$db" >"$log" 2>&1 ;;
    parallel) "$trainer" "${options[@]}" --shards "$n" --launcher 'parallel --will-cite -N0' --work "$out/work" \
      -o "$db" >"$log" 2>&1 ;;
    slurm) sbatch --quiet --wait --ntasks="$n" --output="$log" "$here/scripts/slurm-train.sh" "$trainer" \
      "${options[@]}" --work "$out/work" -o "$db" ;;
  esac
  end=$(date +%s.%N)
  [ -s "$out/reference.cdb" ] || cp "$db" "$out/reference.cdb"
  cmp -s "$db" "$out/reference.cdb" || { echo "$way with $n: another database" >&2; exit 1; }
  sed -n 's/^wrote .* in \([0-9.]*\) s$/\1/p' "$log" | tail -n 1
  awk -v b="$begin" -v e="$end" -v w="$way" -v n="$n" 'BEGIN { printf "%s %s: %.1f s from start to end\n", w, n, e - b }' \
    >>"$out/outside.txt"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

printf '%-6s' shards >"$out/table.txt"
for way in $WAYS; do printf ' %10s' "$way s" >>"$out/table.txt"; done
for way in $WAYS; do [ "$way" = threads ] || printf ' %14s' "$way/threads" >>"$out/table.txt"; done
echo >>"$out/table.txt"
for n in $counts; do
  declare -A took=()
  for way in $WAYS; do
    took[$way]=$(for _ in $(seq "$REPS"); do once "$way" "$n" "$out/$way-$n.log"; done | median)
  done
  printf '%-6s' "$n" >>"$out/table.txt"
  for way in $WAYS; do printf ' %10s' "${took[$way]}" >>"$out/table.txt"; done
  for way in $WAYS; do
    [ "$way" = threads ] && continue
    printf ' %14s' "$(awk -v a="${took[$way]}" -v b="${took[threads]:-0}" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }')" \
      >>"$out/table.txt"
  done
  echo >>"$out/table.txt"
  tail -n 1 "$out/table.txt"
done
echo "statistics files per pass (last run of each count):" >>"$out/table.txt"
for n in $counts; do
  for way in $WAYS; do
    [ "$way" = threads ] && continue
    grep -h "statistics files" "$out/$way-$n.log" | sed "s/^/  $way $n: /" >>"$out/table.txt" || true
  done
done
cat "$out/table.txt"

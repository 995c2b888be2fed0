#!/usr/bin/env bash
# Batch encoding on N cores: vqfenc -o DIR -j N over a set of files beside
# GNU parallel -j N running lame and opusenc over the same files, for N = 1,
# 2, 4, 8 and all cores.
#
#   bench/batch_scaling.sh [-B BUILD] [-f FILES] [-r RUNS] CORPUS [RATE_HZ/CHANNELS/KBIT]
#
# The files are FILES (default 32) copies of 30 s of the mode's music
# (default 44100/2/96), each starting at another point of the joined clips
# of CORPUS/<rate>/<mono|stereo>/. Prints per tool and N the median wall
# seconds of RUNS runs (default 3), the files per second and the speed-up
# over N = 1 (N would be perfect scaling). Wall time, so other load on the
# machine shows; run it on an otherwise idle machine. Needs sox, lame,
# opus-tools and GNU parallel.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$here/../build
files=32
runs=3
while getopts B:f:r: option; do
  case $option in
    B) build=$OPTARG ;;
    f) files=$OPTARG ;;
    r) runs=$OPTARG ;;
    *) sed -n '6p' "$0" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[ $# -ge 1 ] || { sed -n '6p' "$0" >&2; exit 2; }
corpus=$1
mode=${2:-44100/2/96}
rate=${mode%%/*}
rest=${mode#*/}
channels=${rest%%/*}
kbit=${rest#*/}
layout=stereo
[ "$channels" = 1 ] && layout=mono
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

mapfile -t clips < <(ls "$corpus/$rate/$layout"/*.wav | grep -v '/speech_')
sox -V1 "${clips[@]}" -r "$rate" -c "$channels" -b 16 "$work/joined.wav"
length=$(soxi -D "$work/joined.wav")
mkdir -p "$work/in"
for i in $(seq "$files"); do
  start=$(awk -v i="$i" -v n="$files" -v l="$length" 'BEGIN { s = (l - 30) * (i - 1) / n; print (s > 0) ? s : 0 }')
  sox -V1 "$work/joined.wav" "$work/in/f$i.wav" trim "$start" 30
done
lame_kbit=$kbit
[ "$lame_kbit" -gt 320 ] && lame_kbit=320

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

wall_seconds() {
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f\n", b - a }'
}

run_tool() {
  local tool=$1 n=$2
  rm -rf "$work/out"
  mkdir -p "$work/out"
  case $tool in
    vqfenc) "$build/bin/vqfenc" -q --copyright bench -b "$kbit" -o "$work/out" -j "$n" "$work"/in/*.wav ;;
    lame) parallel -j "$n" lame --silent -b "$lame_kbit" {} "$work/out/{/.}.mp3" ::: "$work"/in/*.wav ;;
    opusenc) parallel -j "$n" opusenc --quiet --bitrate "$kbit" {} "$work/out/{/.}.opus" ::: "$work"/in/*.wav ;;
  esac
}
export -f run_tool
export build work kbit lame_kbit

all=$(nproc)
counts=(1 2 4 8)
[ "$all" -gt 8 ] && counts+=("$all")
echo "$files files of 30 s at $mode, median wall seconds of $runs runs"
printf '%-8s %5s %9s %8s %8s\n' tool N seconds files/s speed-up
for tool in vqfenc lame opusenc; do
  base=
  for n in "${counts[@]}"; do
    [ "$n" -le "$all" ] || continue
    seconds=$(for _ in $(seq "$runs"); do wall_seconds run_tool "$tool" "$n"; done | median)
    [ -n "$base" ] || base=$seconds
    awk -v t="$tool" -v n="$n" -v s="$seconds" -v b="$base" -v f="$files" \
      'BEGIN { printf "%-8s %5d %9.2f %8.1f %8.2f\n", t, n, s, f / s, b / s }'
  done
done

#!/usr/bin/env bash
# Encoding time of the whole vqfenc process with the tuned choices (the
# default) beside the reference choices (--reference, at its own default
# effort), run in pairs so that both see the same machine load.
#
#   bench/choices_speed.sh [-B BUILD] [-n PAIRS] CORPUS RATE_HZ/CHANNELS/KBIT...
#
# Each mode encodes 60 s of music: the first four non-speech clips of
# CORPUS/<rate>/<mono|stereo>/, joined. Prints per mode the median CPU
# seconds (user + sys) of each side, their ratio (tuned / reference) and
# the speed in x realtime.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$here/../build
pairs=9
while getopts B:n: option; do
  case $option in
    B) build=$OPTARG ;;
    n) pairs=$OPTARG ;;
    *) sed -n '6p' "$0" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[ $# -ge 2 ] || { sed -n '6p' "$0" >&2; exit 2; }
corpus=$1
shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

cpu_seconds() {
  /usr/bin/time -f '%U %S' -o "$work/time" "$@" >/dev/null 2>&1
  awk '{ printf "%.3f\n", $1 + $2 }' "$work/time"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

printf '%-12s %10s %10s %7s %10s %10s\n' mode reference tuned ratio 'ref x rt' 'tuned x rt'
for mode in "$@"; do
  rate=${mode%%/*}
  rest=${mode#*/}
  channels=${rest%%/*}
  kbit=${rest#*/}
  layout=stereo
  [ "$channels" = 1 ] && layout=mono
  mapfile -t clips < <(ls "$corpus/$rate/$layout"/*.wav | grep -v '/speech_' | head -n 4)
  sox -V1 "${clips[@]}" "$work/input.wav"
  seconds=$(soxi -D "$work/input.wav")
  : >"$work/reference"
  : >"$work/tuned"
  for _ in $(seq "$pairs"); do
    cpu_seconds "$build/bin/vqfenc" -q --reference --copyright bench -b "$kbit" "$work/input.wav" "$work/out.vqf" \
      >>"$work/reference"
    cpu_seconds "$build/bin/vqfenc" -q --copyright bench -b "$kbit" "$work/input.wav" "$work/out.vqf" >>"$work/tuned"
  done
  reference=$(median <"$work/reference")
  tuned=$(median <"$work/tuned")
  awk -v m="$mode" -v r="$reference" -v t="$tuned" -v s="$seconds" \
    'BEGIN { printf "%-12s %10.3f %10.3f %7.2f %10.1f %10.1f\n", m, r, t, t / r, s / r, s / t }'
done

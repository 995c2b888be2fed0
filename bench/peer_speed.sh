#!/usr/bin/env bash
# Whole-process speed of vqfenc and vqfdec beside the everyday encoders and
# decoders at the same rate, channel count and bit rate, pinned to one core,
# in paired runs (ours, then each peer, repeated) so that every pair sees
# the same machine load.
#
#   bench/peer_speed.sh [-B BUILD] [-n PAIRS] [-c CORE] [-m] CORPUS [MODE...]
#
# MODE is RATE_HZ/CHANNELS/KBIT_TOTAL (e.g. 44100/2/96); without one, all 18
# modes of the format. Each mode codes 60 s of music at its own rate and
# channel count: the non-speech clips of CORPUS/<rate>/<mono|stereo>/,
# joined and cut to 60 s. The peers (each where it has the mode):
#   lame        lame -b K (the next legal MP3 rate at or below K);  decoder: lame --decode
#   oggenc      oggenc --managed -b K;   oggenc-q  oggenc -b K (average);  decoder: oggdec
#   opusenc     opusenc --bitrate K;     opusenc-cbr  opusenc --hard-cbr;  decoder: opusdec
#   speexenc    speexenc --bitrate (8 and 16 kHz);                         decoder: speexdec
# Times are CPU milliseconds (task-clock of the process and its children)
# of the whole process, input file to output file. Prints per mode the
# median x realtime of vqfenc (tuned, the default), vqfenc --reference and
# of the fastest peer, and the median over the pairs of peer time / our time
# (above 1.0: ours is faster); then the same for the decoders. With -m, also
# the peak resident memory (KiB, /usr/bin/time %M) of vqfenc and vqfdec
# beside opusenc and opusdec, on a 15 s and on a 16 min input.
# Needs sox, perf, taskset, GNU time and the peers' Debian packages (lame,
# vorbis-tools, opus-tools, speex).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$here/../build
pairs=9
core=$(($(nproc) - 1))
memory=0
while getopts B:n:c:m option; do
  case $option in
    B) build=$OPTARG ;;
    n) pairs=$OPTARG ;;
    c) core=$OPTARG ;;
    m) memory=1 ;;
    *) sed -n '7p' "$0" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[ $# -ge 1 ] || { sed -n '7p' "$0" >&2; exit 2; }
corpus=$1
shift
modes=("$@")
if [ ${#modes[@]} -eq 0 ]; then
  for m in 8000/8 11025/8 11025/10 16000/16 22050/20 22050/24 22050/32 44100/40 44100/48; do
    rate=${m%/*} per_channel=${m#*/}
    modes+=("$rate/1/$per_channel" "$rate/2/$((2 * per_channel))")
  done
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

# CPU milliseconds of one whole process on the pinned core.
cpu_ms() {
  perf stat -x, -e task-clock -o "$work/stat" taskset -c "$core" "$@" >/dev/null 2>&1 || { echo nan; return; }
  awk -F, '$3 == "task-clock" { printf "%.3f\n", $1 }' "$work/stat"
}

# Peak resident KiB of one whole process.
peak_kib() {
  /usr/bin/time -f %M -o "$work/rss" taskset -c "$core" "$@" >/dev/null 2>&1 || { echo nan; return; }
  tail -n 1 "$work/rss"
}

median() { grep -v nan | sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "nan"; else print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# shellcheck source=peer_rates.sh
. "$here/peer_rates.sh"

# The encoder command of a codec for the mode, input $work/input.wav; empty
# when the codec has no such mode.
encoder() {
  local codec=$1 rate=$2 channels=$3 kbit=$4 in=$work/input.wav
  case $codec in
    tuned) echo "$build/bin/vqfenc -q --copyright bench -b $kbit $in $work/out.vqf" ;;
    reference) echo "$build/bin/vqfenc -q --reference --copyright bench -b $kbit $in $work/out.vqf" ;;
    lame) echo "lame --silent -b $(lame_bitrate "$rate" "$kbit") $in $work/out.mp3" ;;
    oggenc) echo "oggenc -Q --managed -b $kbit $in -o $work/out.ogg" ;;
    oggenc-q) echo "oggenc -Q -b $kbit $in -o $work/out.ogg" ;;
    opusenc) echo "opusenc --quiet --bitrate $kbit $in $work/out.opus" ;;
    opusenc-cbr) echo "opusenc --quiet --hard-cbr --bitrate $kbit $in $work/out.opus" ;;
    speexenc)
      local band
      case $rate in 8000) band=-n ;; 16000) band=-w ;; *) return 0 ;; esac
      local stereo=
      [ "$channels" = 2 ] && stereo=--stereo
      echo "speexenc --quiet $band $stereo --bitrate $((kbit * 1000)) $in $work/out.spx" ;;
  esac
}

# The decoder command of a codec over the file its encoder wrote.
decoder() {
  case $1 in
    vqfdec) echo "$build/bin/vqfdec -q $work/dec.vqf $work/decoded.wav" ;;
    lame-decode) echo "lame --silent --decode $work/dec.mp3 $work/decoded.wav" ;;
    oggdec) echo "oggdec -Q $work/dec.ogg -o $work/decoded.wav" ;;
    opusdec) echo "opusdec --quiet $work/dec.opus $work/decoded.wav" ;;
    speexdec) echo "speexdec --quiet $work/dec.spx $work/decoded.wav" ;;
  esac
}

# 60 s (or the given seconds) of the mode's music at its rate and channel
# count, the clips joined and looped as needed.
make_input() {
  local rate=$1 channels=$2 seconds=$3 out=$4 layout=stereo
  [ "$channels" = 1 ] && layout=mono
  mapfile -t clips < <(ls "$corpus/$rate/$layout"/*.wav | grep -v '/speech_')
  [ ${#clips[@]} -gt 0 ] || { echo "$0: no music clips in $corpus/$rate/$layout" >&2; exit 1; }
  sox -V1 "${clips[@]}" -r "$rate" -c "$channels" -b 16 "$work/joined.wav"
  local have
  have=$(soxi -D "$work/joined.wav")
  local loops
  loops=$(awk -v h="$have" -v s="$seconds" 'BEGIN { n = int(s / h); print (n * h >= s) ? n - 1 : n }')
  sox -V1 "$work/joined.wav" "$out" repeat "$loops" trim 0 "$seconds"
}

# Paired runs of ours against each peer: appends "ours peer ... " ms per
# pair to $work/times.<name>, one line per pair with all commands' times.
paired_runs() {
  local -n commands=$1
  local i name
  for name in "${!commands[@]}"; do : >"$work/times.$name"; done
  for i in $(seq "$pairs"); do
    for name in "${!commands[@]}"; do
      # shellcheck disable=SC2086
      cpu_ms ${commands[$name]} >>"$work/times.$name"
    done
  done
}

# Median paired ratio peer / ours over the pairs.
paired_ratio() {
  paste "$work/times.$1" "$work/times.$2" | awk '$1 != "nan" && $2 != "nan" && $1 > 0 { print $2 / $1 }' | median
}

xrt() { awk -v s="$1" -v ms="$2" 'BEGIN { if (ms == "nan" || ms <= 0) print "-"; else printf "%.0f", s * 1000 / ms }'; }

# The fastest peer of the names given: prints "name median_ms".
fastest() {
  local best= best_ms=nan name ms
  for name in "$@"; do
    ms=$(median <"$work/times.$name")
    [ "$ms" = nan ] && continue
    if [ "$best_ms" = nan ] || awk -v a="$ms" -v b="$best_ms" 'BEGIN { exit !(a < b) }'; then best=$name; best_ms=$ms; fi
  done
  echo "$best $best_ms"
}

encoders=(lame oggenc oggenc-q opusenc opusenc-cbr speexenc)
decoders=(lame-decode oggdec opusdec speexdec)
: >"$work/encode.table"
: >"$work/decode.table"
for mode in "${modes[@]}"; do
  rate=${mode%%/*}
  rest=${mode#*/}
  channels=${rest%%/*}
  kbit=${rest#*/}
  make_input "$rate" "$channels" 60 "$work/input.wav"
  seconds=$(soxi -D "$work/input.wav")

  declare -A run=()
  for codec in tuned reference "${encoders[@]}"; do
    command=$(encoder "$codec" "$rate" "$channels" "$kbit")
    # One run first, also to warm the caches; a peer that refuses the mode
    # (rate or bit rate) is left out.
    [ -n "$command" ] && $command >/dev/null 2>&1 && run[$codec]=$command
  done
  paired_runs run
  present=()
  for codec in "${encoders[@]}"; do [ -n "${run[$codec]:-}" ] && present+=("$codec"); done
  read -r peer peer_ms <<<"$(fastest "${present[@]}")"
  tuned_ms=$(median <"$work/times.tuned")
  reference_ms=$(median <"$work/times.reference")
  printf '%s %s %s %s %s %s %s\n' "$mode" "$(xrt "$seconds" "$tuned_ms")" "$(xrt "$seconds" "$reference_ms")" \
    "$peer" "$(xrt "$seconds" "$peer_ms")" "$(paired_ratio tuned "$peer")" "$(paired_ratio reference "$peer")" \
    >>"$work/encode.table"

  # Decoders over files the encoders wrote (ours with the tuned choices).
  ${run[tuned]} && cp "$work/out.vqf" "$work/dec.vqf"
  declare -A run_decode=([vqfdec]=$(decoder vqfdec))
  for codec in lame oggenc opusenc speexenc; do
    [ -n "${run[$codec]:-}" ] || continue
    ${run[$codec]} >/dev/null 2>&1
    case $codec in
      lame) cp "$work/out.mp3" "$work/dec.mp3"; run_decode[lame-decode]=$(decoder lame-decode) ;;
      oggenc) cp "$work/out.ogg" "$work/dec.ogg"; run_decode[oggdec]=$(decoder oggdec) ;;
      opusenc) cp "$work/out.opus" "$work/dec.opus"; run_decode[opusdec]=$(decoder opusdec) ;;
      speexenc) cp "$work/out.spx" "$work/dec.spx"; run_decode[speexdec]=$(decoder speexdec) ;;
    esac
  done
  paired_runs run_decode
  present=()
  for codec in "${decoders[@]}"; do [ -n "${run_decode[$codec]:-}" ] && present+=("$codec"); done
  read -r peer peer_ms <<<"$(fastest "${present[@]}")"
  ours_ms=$(median <"$work/times.vqfdec")
  printf '%s %s %s %s %s\n' "$mode" "$(xrt "$seconds" "$ours_ms")" "$peer" "$(xrt "$seconds" "$peer_ms")" \
    "$(paired_ratio vqfdec "$peer")" >>"$work/decode.table"
  unset run run_decode

  if [ "$memory" = 1 ]; then
    for length in 15 960; do
      in=$work/length.wav
      make_input "$rate" "$channels" "$length" "$in"
      printf '%s %s %s %s %s %s\n' "$mode" "$length" \
        "$(peak_kib "$build/bin/vqfenc" -q --copyright bench -b "$kbit" "$in" "$work/m.vqf")" \
        "$(peak_kib opusenc --quiet --bitrate "$kbit" "$in" "$work/m.opus")" \
        "$(peak_kib "$build/bin/vqfdec" -q "$work/m.vqf" "$work/m.wav")" \
        "$(peak_kib opusdec --quiet "$work/m.opus" "$work/m.wav")" >>"$work/memory.table"
    done
  fi
done

echo "Encoding, x realtime (median of $pairs pairs on core $core); ratio: median of peer time / our time"
awk 'BEGIN { printf "%-12s %8s %8s %-12s %8s %7s %7s\n", "mode", "vqfenc", "--ref", "fastest peer", "peer", "ratio", "ref" }
     { printf "%-12s %8s %8s %-12s %8s %7.2f %7.2f\n", $1, $2, $3, $4, $5, $6, $7 }' "$work/encode.table"
echo
echo "Decoding, x realtime; ratio: median of peer time / our time"
awk 'BEGIN { printf "%-12s %8s %-12s %8s %7s\n", "mode", "vqfdec", "fastest peer", "peer", "ratio" }
     { printf "%-12s %8s %-12s %8s %7.2f\n", $1, $2, $3, $4, $5 }' "$work/decode.table"
if [ "$memory" = 1 ]; then
  echo
  echo "Peak resident memory, KiB"
  awk 'BEGIN { printf "%-12s %7s %8s %8s %8s %8s\n", "mode", "input s", "vqfenc", "opusenc", "vqfdec", "opusdec" }
       { printf "%-12s %7s %8s %8s %8s %8s\n", $1, $2, $3, $4, $5, $6 }' "$work/memory.table"
fi

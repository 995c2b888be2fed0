#!/bin/sh
# Encodes and decodes WAV files in one mode and prints, per file and on
# average, the SNR, the segmental SNR and the log-spectral distance (dB) of
# the decoded output against the input (definitions in tools/vqf_measure.cpp).
#
#   bench/measure_quality.sh [-B BUILD_DIR] [-b KBIT] [-d DB.cdb] FILE.wav...
#
# Each file is coded at its own rate and channel count; -b is the total bit
# rate over the channels (default: the highest of the rate), so all files of
# one rate and channel count share a mode, e.g.
#   bench/measure_quality.sh -b 96 CORPUS/44100/stereo/*.wav
# for a corpus laid out as CORPUS/<rate Hz>/<mono|stereo>/*.wav.
# The codebook database is the encoder's default in BUILD_DIR/lib, or with
# -d the given one, which every tool is then given (--codebook): the files
# name its tables, and the decoder takes only those.
set -eu

build=$(dirname "$0")/../build
bitrate=
database=
while getopts B:b:d: option; do
  case $option in
    B) build=$OPTARG ;;
    b) bitrate=$OPTARG ;;
    d) database=$OPTARG ;;
    *) echo "usage: $0 [-B BUILD_DIR] [-b KBIT] [-d DB.cdb] FILE.wav..." >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
if [ $# -eq 0 ]; then
  echo "usage: $0 [-B BUILD_DIR] [-b KBIT] [-d DB.cdb] FILE.wav..." >&2
  exit 2
fi
if [ -n "$database" ] && [ ! -f "$database" ]; then
  echo "$0: $database not found" >&2
  exit 1
fi
for tool in vqfenc vqfdec vqfinfo vqf-measure; do
  if [ ! -x "$build/bin/$tool" ]; then
    echo "$0: $build/bin/$tool not found (build first, or give -B)" >&2
    exit 1
  fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
codebook=${database:+--codebook=$database}

printf '%-32s %-22s %8s %8s %8s\n' file mode snr segsnr lsd
for input in "$@"; do
  name=$(basename "$input" .wav)
  if ! "$build/bin/vqfenc" -q ${codebook:+"$codebook"} --copyright measure ${bitrate:+-b "$bitrate"} "$input" "$work/$name.vqf" \
      2>"$work/error"; then
    printf '%-32s encoding failed: %s\n' "$name" "$(head -n 1 "$work/error")"
    continue
  fi
  mode=$("$build/bin/vqfinfo" ${codebook:+"$codebook"} "$work/$name.vqf" | sed -n 's/^  mode: \([^(]*\) (.*/\1/p')
  if ! "$build/bin/vqfdec" -q ${codebook:+"$codebook"} "$work/$name.vqf" "$work/$name.wav" 2>"$work/error"; then
    printf '%-32s decoding failed: %s\n' "$name" "$(head -n 1 "$work/error")"
    continue
  fi
  "$build/bin/vqf-measure" "$input" "$work/$name.wav" |
    awk -v name="$name" -v mode="$mode" '{ printf "%-32s %-22s %8.2f %8.2f %8.2f\n", name, mode, $2, $4, $6 }' |
    tee -a "$work/results"
done
if [ -s "$work/results" ]; then
  awk '{ snr += $(NF - 2); seg += $(NF - 1); lsd += $NF; n++ }
       END { printf "%-32s %-22s %8.2f %8.2f %8.2f\n", "average (" n " files)", "", snr / n, seg / n, lsd / n }' \
    "$work/results"
fi

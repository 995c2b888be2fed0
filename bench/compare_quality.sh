#!/usr/bin/env bash
# Grades this codec against LAME, Vorbis and Speex at the same rate and bit
# rate on the same clips: PEAQ advanced ODG (through the odg wrapper), SNR,
# segmental SNR and log-spectral distance (vqf-measure), and the bit rate of
# each file.
#
#   bench/compare_quality.sh [-B BUILD] [-j JOBS] [-c CODECS] [-o OUT.tsv] [-s] CORPUS MODE...
#
# CORPUS is laid out as CORPUS/<rate Hz>/<mono|stereo>/*.wav (the corpus
# script's layout). The clips are the validation clips that
# data/TwinVQ2.cdb.txt names for the rate (never seen by the trainer), plus
# every speech clip at 8 and 16 kHz (speech is graded there on its own).
# With -s, CORPUS is a set made by scripts/validation-set.sh: every clip of
# the rate and layout is graded, in the class its name begins with (music,
# hard, synth, speech).
# MODE is RATE_HZ/CHANNELS/KBIT_TOTAL, e.g. 44100/2/96 or 8000/1/8.
# CODECS (comma separated, default: improved,literal,lame,vorbis,speex):
#   improved  vqfenc as a user runs it;   literal  vqfenc --reference
#   lame      lame -b K --resample R (K the next legal MP3 rate at or below)
#   vorbis    oggenc --managed -b K;      speex    speexenc (8 and 16 kHz mono)
#   opus      opusenc --hard-cbr --bitrate K
# Extra vqfenc options for both vqf codecs: VQFENC_OPTIONS in the environment;
# extra vqfdec options (e.g. --no-postfilter): VQFDEC_OPTIONS.
# Needs sox and the peers' Debian packages (lame, vorbis-tools, speex,
# opus-tools) and the PEAQ build's odg.
# Prints a table (tab separated, with a header) of the means per mode, codec
# and class (music, speech; with -s music, hard, synth, speech), and writes
# every clip's figures to OUT.tsv (tab separated, with a header) when -o is
# given.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$here/../build
jobs=$(nproc)
codecs=improved,literal,lame,vorbis,speex
out=
set_layout=
while getopts B:j:c:o:s option; do
  case $option in
    B) build=$OPTARG ;;
    j) jobs=$OPTARG ;;
    c) codecs=$OPTARG ;;
    o) out=$OPTARG ;;
    s) set_layout=1 ;;
    *) sed -n '7p' "$0" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[ $# -ge 2 ] || { sed -n '7p' "$0" >&2; exit 2; }
corpus=$1
shift
odg=${ODG:-$(command -v odg || echo "$HOME/.local/peaq/bin/odg")}
[ -x "$odg" ] || { echo "$0: odg not found (build it with the PEAQ build script, or set ODG)" >&2; exit 1; }
record=$here/../data/TwinVQ2.cdb.txt

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

# The validation clips of a rate and channel layout, as the record lists them.
validation_clips() {
  local rate=$1 layout=$2
  sed -n "s/^  validation: //p" "$record" | tr ' ' '\n' | grep "^$rate/$layout/" | sed "s|^|$corpus/|"
}

# shellcheck source=peer_rates.sh
. "$here/peer_rates.sh"

# One clip through one codec: prints "mode codec clip kind odg snr segsnr lsd
# kbit/s".
grade() {
  local codec=$1 mode=$2 clip=$3
  local rate=${mode%%/*} rest=${mode#*/}
  local channels=${rest%%/*} kbit=${rest#*/}
  local name kind dir
  name=$(basename "$clip" .wav)
  case $name in
    speech_*) kind=speech ;;
    hard_*) kind=hard ;;
    synth_*) kind=synth ;;
    *) kind=music ;;
  esac
  dir=$(mktemp -d "$work/job.XXXXXX")
  local coded decoded=$dir/decoded.wav
  case $codec in
    improved|literal)
      coded=$dir/coded.vqf
      local flag=
      [ "$codec" = literal ] && flag=--reference
      # shellcheck disable=SC2086
      "$build/bin/vqfenc" -q $flag ${VQFENC_OPTIONS:-} --copyright grade -b "$kbit" "$clip" "$coded" &&
        "$build/bin/vqfdec" -q ${VQFDEC_OPTIONS:-} "$coded" "$decoded" ;;
    lame)
      coded=$dir/coded.mp3
      local khz mono=
      khz=$(awk -v r="$rate" 'BEGIN { printf "%g", r / 1000 }')
      [ "$channels" = 1 ] && mono="-m m"
      # shellcheck disable=SC2086
      lame --silent -b "$(lame_bitrate "$rate" "$kbit")" --resample "$khz" $mono "$clip" "$coded" &&
        lame --silent --decode "$coded" "$decoded" ;;
    vorbis)
      coded=$dir/coded.ogg
      oggenc -Q --managed -b "$kbit" "$clip" -o "$coded" 2>/dev/null && oggdec -Q "$coded" -o "$decoded" ;;
    speex)
      coded=$dir/coded.spx
      local band
      case $rate in 8000) band=-n ;; 16000) band=-w ;; *) rm -rf "$dir"; return 0 ;; esac
      [ "$channels" = 1 ] || { rm -rf "$dir"; return 0; }
      speexenc --quiet "$band" --bitrate $((kbit * 1000)) "$clip" "$coded" && speexdec --quiet "$coded" "$decoded" ;;
    opus)
      coded=$dir/coded.opus
      opusenc --quiet --hard-cbr --bitrate "$kbit" "$clip" "$coded" &&
        opusdec --quiet --rate "$rate" "$coded" "$dir/raw.wav" &&
        sox -V1 "$dir/raw.wav" -b 16 "$decoded" ;;
    *) echo "$0: unknown codec $codec" >&2; rm -rf "$dir"; return 1 ;;
  esac || { echo "$mode $codec $name $kind failed" >&2; rm -rf "$dir"; return 0; }
  # lame --decode removes the codec delay only in some layers: the lag that
  # gives the best SNR among those its frame sizes allow is taken out, so
  # that every codec is graded time-aligned.
  if [ "$codec" = lame ]; then
    local lag best_lag=0 best_snr=-1000 snr
    for lag in 0 528 529 576 1056 1104 1105 1152 1681 1728; do
      sox -V1 "$decoded" "$dir/shifted.wav" trim "${lag}s" pad 0 "${lag}s"
      snr=$("$build/bin/vqf-measure" "$clip" "$dir/shifted.wav" | awk '{ print $2 }')
      if awk -v a="$snr" -v b="$best_snr" 'BEGIN { exit !(a > b) }'; then best_snr=$snr; best_lag=$lag; fi
    done
    sox -V1 "$decoded" "$dir/shifted.wav" trim "${best_lag}s" pad 0 "${best_lag}s"
    mv "$dir/shifted.wav" "$decoded"
  fi
  local grade_value measure bytes seconds
  # A PEAQ run that hangs (it happens on one speech clip now and then) is
  # given up after 10 minutes and counts as no grade, so that the run ends.
  grade_value=$(timeout 600 "$odg" "$clip" "$decoded" 2>/dev/null || echo nan)
  # PEAQ grades nothing against a silent output; a codec that dropped the
  # whole clip (peak below 0.0001, i.e. a few LSB: LAME's low-pass takes
  # high tones away) gets the bottom of the scale, so that a mean never
  # leaves out the worst case.
  if [ "$grade_value" = nan ] &&
    sox -V1 "$decoded" -n stat 2>&1 | awk '/^Maximum amplitude/ { exit !($3 < 0.0001) }'; then
    grade_value=-3.91
  fi
  measure=$("$build/bin/vqf-measure" "$clip" "$decoded")
  bytes=$(stat -c %s "$coded")
  seconds=$(soxi -D "$clip")
  echo "$mode $codec $name $kind $grade_value $(echo "$measure" | awk '{ print $2, $4, $6 }')" \
    "$(awk -v b="$bytes" -v s="$seconds" 'BEGIN { printf "%.2f", b * 8 / s / 1000 }')"
  rm -rf "$dir"
}
export -f grade lame_bitrate
export build work odg

for mode in "$@"; do
  rate=${mode%%/*}
  rest=${mode#*/}
  channels=${rest%%/*}
  layout=stereo
  [ "$channels" = 1 ] && layout=mono
  {
    if [ -n "$set_layout" ]; then
      ls "$corpus/$rate/$layout"/*.wav
    else
      validation_clips "$rate" "$layout"
      case $rate in 8000|16000) ls "$corpus/$rate/$layout"/speech_*.wav ;; esac
    fi
  } | sort -u | while read -r clip; do
    for codec in ${codecs//,/ }; do echo "$codec $mode $clip"; done
  done
done | xargs -P "$jobs" -L 1 bash -c 'grade "$@"' _ >"$work/results"

if [ -n "$out" ]; then
  { printf 'mode\tcodec\tclip\tclass\todg\tsnr\tsegsnr\tlsd\tkbit/s\n'; sort "$work/results" | tr ' ' '\t'; } >"$out"
fi
printf 'mode\tcodec\tclass\tn\todg\tsnr\tsegsnr\tlsd\tkbit/s\n'
sort "$work/results" | awk '
  { key = $1 " " $2 " " $4; n[key]++; odg[key] += $5; snr[key] += $6; seg[key] += $7; lsd[key] += $8
    kb[key] += $9 }
  END { for (k in n) { split(k, f, " ");
          printf "%s\t%s\t%s\t%d\t%.3f\t%.2f\t%.2f\t%.2f\t%.2f\n", f[1], f[2], f[3], n[k], odg[k] / n[k],
                 snr[k] / n[k], seg[k] / n[k], lsd[k] / n[k], kb[k] / n[k] } }' | sort -t "$(printf '\t')" -k1,1 -k3,3 -k5,5nr

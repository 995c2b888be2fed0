#!/bin/bash
# Training material for the classes music recordings hold little of: steady
# tones, tone pairs and chords, sweeps, harmonic and struck tones,
# percussive strikes, clicks and noise bursts, all synthesised with sox.
#
#   scripts/hard-training-clips.sh OUTDIR
#
# Writes OUTDIR/stereo/<clip>.wav (44100 Hz, 16-bit) and OUTDIR/mono/<clip>.wav,
# 20 s each; vqftrain takes them as listed files beside --corpus, as it takes
# the clips of scripts/extra-training-clips.sh. A stereo clip carries the
# mono clip in both channels, except the noise clips (another noise in the
# right channel). Files that exist are kept.
#
# Kept apart from scripts/validation-set.sh, which grades these classes:
# other frequencies, levels, durations, rhythms, band edges and partial
# ratios, and noise cut from a later stretch of sox's noise than the
# validation clips use, so no validation clip's waveform is here.
# Everything is deterministic (sox in its repeatable mode, no dither).
set -eu
OUT=${1:?usage: $0 OUTDIR}
RATE=44100
LEN=20
SOX="sox -V1 -R -D"
command -v sox >/dev/null || { echo "$0: sox not found" >&2; exit 1; }

TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
mkdir -p "$OUT/stereo" "$OUT/mono"

# next: a new part file in TMP (its name; called in subshells, so the name
# cannot come from a counter).
next() { mktemp -p "$TMP" --suffix=.wav; }

# sines SECONDS "FREQ:PEAK_DB ..." FILE: the partials summed into one
# channel, each at its own peak level against full scale (sox's sine peaks
# at 1/sqrt(2) of full scale, hence the factor).
sines() {
  local seconds=$1 partials=$2 file=$3 spec='' mix='' n=0 p
  for p in $partials; do
    n=$((n + 1))
    spec="$spec sine ${p%%:*}"
    mix="$mix${mix:+,}${n}v$(awk -v g="${p#*:}" 'BEGIN { printf "%.6f", sqrt(2) * 10 ^ (g / 20) }')"
  done
  # shellcheck disable=SC2086
  $SOX -n -r $RATE -b 16 -c "$n" "$TMP/partials.wav" synth "$seconds" $spec
  $SOX "$TMP/partials.wav" "$file" remix "$mix"
}

# silence SECONDS FILE
silence() { $SOX -n -r $RATE -b 16 -c 1 "$2" trim 0 "$1"; }

# noise COLOUR SECONDS PEAK_DB FILE: noise from 30 s into sox's repeatable
# stream of that colour, scaled to the peak level.
noise() {
  $SOX -n -r $RATE -b 16 -c 1 "$TMP/stream.wav" synth "$(awk -v s="$2" 'BEGIN { print 30 + s }')" "$1"
  $SOX "$TMP/stream.wav" "$4" trim 30 "$2" norm "$3"
}

# finish NAME PART...: the parts one after another ("s:SECONDS" is
# silence), padded or cut to LEN seconds, as NAME's mono and stereo clips.
finish() {
  local name=$1 parts='' p
  shift
  [ -s "$OUT/mono/$name.wav" ] && [ -s "$OUT/stereo/$name.wav" ] && return
  for p in "$@"; do
    case $p in
      s:*) local gap; gap=$(next); silence "${p#s:}" "$gap"; parts="$parts $gap" ;;
      *) parts="$parts $p" ;;
    esac
  done
  # shellcheck disable=SC2086
  $SOX $parts -b 16 "$TMP/joined.wav"
  $SOX "$TMP/joined.wav" "$TMP/m.wav" pad 0 $LEN trim 0 $LEN
  case $name in
    *noise*)
      $SOX "$TMP/m.wav" "$TMP/r.wav" reverse
      $SOX -M "$TMP/m.wav" "$TMP/r.wav" "$TMP/s.wav" ;;
    *) $SOX "$TMP/m.wav" "$TMP/s.wav" channels 2 ;;
  esac
  mv "$TMP/m.wav" "$OUT/mono/$name.wav"
  mv "$TMP/s.wav" "$OUT/stereo/$name.wav"
}

# tone FREQ PEAK_DB SECONDS FADE: one steady tone with FADE-second edges
# (0 gives abrupt ones), as a new part; prints its name.
tone() {
  local f; f=$(next)
  sines "$3" "$1:$2" "$TMP/t.wav"
  if [ "$4" = 0 ]; then mv "$TMP/t.wav" "$f"; else $SOX "$TMP/t.wav" "$f" fade h "$4" "$3" "$4"; fi
  echo "$f"
}

# chord "FREQ:DB ..." SECONDS: simultaneous steady tones with 20 ms edges.
chord() {
  local f; f=$(next)
  sines "$2" "$1" "$TMP/c.wav"
  $SOX "$TMP/c.wav" "$f" fade h 0.02 "$2" 0.02
  echo "$f"
}

# harmonic ROOT COUNT SLOPE_DB SECONDS: a tone of COUNT harmonics of ROOT
# (those below 20 kHz), the nth SLOPE_DB * log2(n) below the first, with a
# quick rise and a long fall (a bowed or blown note); the levels are set so
# that the partials' peaks add up to 4 dB below full scale.
harmonic() {
  local partials f; f=$(next)
  partials=$(awk -v r="$1" -v c="$2" -v s="$3" 'BEGIN {
    for (n = 1; n <= c && r * n < 20000; n++) { db[n] = s * log(n) / log(2); sum += 10 ^ (db[n] / 20) }
    top = -4 - 20 * log(sum) / log(10)
    for (k = 1; k < n; k++) printf " %.2f:%.2f", r * k, top + db[k] }')
  sines "$4" "$partials" "$TMP/h.wav"
  $SOX "$TMP/h.wav" "$f" fade t 0.04 "$4" 0.3
  echo "$f"
}

# struck ROOT SECONDS RATIO...: a struck bar or bell, inharmonic partials
# at ROOT * RATIO, each 5 dB below the one before, dying away from the strike.
struck() {
  local root=$1 seconds=$2 partials='' level=-7 ratio f; f=$(next)
  shift 2
  for ratio in "$@"; do
    awk -v r="$root" -v k="$ratio" 'BEGIN { exit !(r * k < 20000) }' || continue
    partials="$partials $(awk -v r="$root" -v k="$ratio" 'BEGIN { printf "%.1f", r * k }'):$level"
    level=$((level - 5))
  done
  sines "$seconds" "$partials" "$TMP/b.wav"
  $SOX "$TMP/b.wav" "$f" fade q 0 "$seconds" "$(awk -v s="$seconds" 'BEGIN { print s - 0.002 }')"
  echo "$f"
}

# strike LOW HIGH MS PEAK_DB: a percussive stroke, MS milliseconds of noise
# band-passed to LOW..HIGH Hz dying away exponentially.
strike() {
  local f; f=$(next)
  noise whitenoise 0.05 -1 "$TMP/n.wav"
  $SOX "$TMP/n.wav" "$TMP/k.wav" sinc "$1-$2" trim 0 "$(awk -v m="$3" 'BEGIN { print m / 1000 }')"
  $SOX "$TMP/k.wav" "$f" fade l 0 "$(awk -v m="$3" 'BEGIN { print m / 1000 }')" \
    "$(awk -v m="$3" 'BEGIN { print m / 1000 - 0.0005 }')" norm "$4"
  echo "$f"
}

# drum FROM TO SECONDS PEAK_DB: a tuned drum, a sine falling from FROM to TO Hz.
drum() {
  local f; f=$(next)
  $SOX -n -r $RATE -b 16 -c 1 "$TMP/d.wav" synth "$3" sine "$1/$2"
  $SOX "$TMP/d.wav" "$f" fade q 0.001 "$3" "$(awk -v s="$3" 'BEGIN { print s - 0.002 }')" norm "$4"
  echo "$f"
}

# click AMPLITUDE: one sample at AMPLITUDE of full scale.
click() {
  local f; f=$(next)
  printf '; Sample Rate %s\n; Channels 1\n0 %s\n' $RATE "$1" >"$TMP/c.dat"
  $SOX "$TMP/c.dat" -b 16 "$f"
  echo "$f"
}

# Steady tones, one after another: the low, middle and top of the band at
# many levels, with soft and abrupt edges.
steady=()
for spec in 150:-4:0.02 260:-16:0 620:-9:0.05 1330:-22:0.02 2150:-3:0 3650:-14:0.02 \
            4400:-27:0.01 5600:-8:0 8800:-15:0.02 12500:-20:0.02 17000:-24:0.02 80:-10:0.05; do
  IFS=: read -r f level edge <<<"$spec"
  steady+=("$(tone "$f" "$level" 1.4 "$edge")" s:0.25)
done
finish tones_steady "${steady[@]}"

# Tones held for long, so that frames of one tone follow each other.
finish tones_held_a "$(tone 523 -12 6 0.03)" "$(tone 1980 -7 7 0.03)" "$(tone 6300 -18 7 0.03)"
finish tones_held_b "$(tone 233 -6 7 0.03)" "$(tone 880 -20 6 0.03)" "$(tone 9900 -12 7 0.03)"

# Tones switched on and off abruptly, in irregular lengths.
onoff=(s:0.3)
for spec in 1600:0.35 1600:0.07 4100:0.9 390:0.15 390:0.6 2750:0.04 2750:1.2 7400:0.3 1600:0.5; do
  onoff+=("$(tone "${spec%%:*}" -10 "${spec#*:}" 0)" s:0.31)
done
finish tones_onset "${onoff[@]}"

# Pairs and chords: near and far intervals, at equal and unequal levels.
finish tones_chords \
  "$(chord '330:-12 495:-12' 2.5)" "$(chord '880:-14 1320:-17 1760:-20' 2.5)" \
  "$(chord '523:-15 659:-15 784:-15' 2.5)" "$(chord '2000:-9 5100:-24' 2.5)" \
  "$(chord '147:-10 155:-16' 2.5)" "$(chord '3900:-14 4150:-14 8300:-26' 2.5)" \
  "$(chord '196:-12 1175:-18 2489:-21 6000:-27' 2.5)" "$(chord '1046:-8 1109:-20' 2.5)"

# Sweeps: exponential and linear, up and down, at two levels.
sweep() {
  local f; f=$(next)
  $SOX -n -r $RATE -b 16 -c 1 "$TMP/w.wav" synth "$2" sine "$1" gain "$3"
  $SOX "$TMP/w.wav" "$f" fade h 0.02 "$2" 0.02
  echo "$f"
}
finish sweeps_a "$(sweep 30/20000 9 -5)" s:0.2 "$(sweep 18000/40 6 -14)" s:0.2 "$(sweep 60:12000 4.5 -9)"
finish sweeps_b "$(sweep 16000:50 7 -4)" s:0.2 "$(sweep 200/5000 5 -20)" s:0.2 "$(sweep 45+19000 7.5 -8)"

# Harmonic tones: reeds, brass and bowed notes with different spectral slopes.
finish harmonic_tones \
  "$(harmonic 196 30 -6 2.2)" "$(harmonic 293.7 20 -3 2.2)" "$(harmonic 587 12 -9 2.2)" \
  "$(harmonic 110 60 -4 2.5)" "$(harmonic 1318 8 -7 2)" "$(harmonic 370 25 -5 2.4)" \
  "$(harmonic 82.4 80 -2.5 2.5)" "$(harmonic 740 14 -12 2)"

# Struck bars and bells: glockenspiel-, vibraphone- and bell-like partials.
struckbars=()
for root in 1175 1397 1976 3136 1047 2794 1245 1661; do
  struckbars+=("$(struck "$root" 0.55 1 2.71 5.32 8.86)")
done
for root in 330 523 440 262; do
  struckbars+=("$(struck "$root" 1.6 1 2.0 2.4 3.0 4.1 5.4 6.8)")
done
finish struck_tones "${struckbars[@]}"

# Percussive strikes in irregular rhythms: castanet-, hi-hat-, snare- and
# wood-block-like strokes, alone and after silence.
castanet=$(strike 1800 11000 3 -3)
hat=$(strike 6000 16000 12 -9)
snare=$(strike 400 7000 40 -6)
wood=$(strike 700 2600 8 -4)
rhythm=(s:0.2)
for spec in c:0.09 c:0.09 c:0.31 h:0.14 h:0.14 c:0.045 c:0.045 c:0.045 s:0.4 w:0.2 w:0.2 c:0.7 \
            h:0.07 h:0.07 h:0.07 h:0.07 c:0.18 c:0.18 w:0.09 c:1.1 s:0.2 h:0.14 c:0.035 c:0.035 c:0.6; do
  case ${spec%%:*} in c) k=$castanet ;; h) k=$hat ;; s) k=$snare ;; w) k=$wood ;; esac
  rhythm+=("$k" "s:${spec#*:}")
done
finish strikes_a "${rhythm[@]}" "${rhythm[@]}"

kick=$(drum 140 45 0.25 -2)
tom=$(drum 260 150 0.3 -5)
loud=$(strike 900 12000 6 -1)
soft=$(strike 2500 9000 5 -24)
pattern=()
for spec in k:0.2 t:0.15 l:0.4 s:0.8 k:0.1 k:0.3 l:0.05 l:0.05 t:1.4 s:0.15 s:0.15 k:0.6 l:2.0 s:0.25; do
  case ${spec%%:*} in k) k=$kick ;; t) k=$tom ;; l) k=$loud ;; s) k=$soft ;; esac
  pattern+=("$k" "s:${spec#*:}")
done
finish strikes_b s:1.2 "${pattern[@]}" "${pattern[@]}"

# Plucked strings (sox's plucked-string synthesis), note after note.
plucked=()
for f in 196 247 294 392 330 440 587 165 220 523; do
  p=$(next)
  $SOX -n -r $RATE -b 16 -c 1 "$p" synth 1.2 pluck "$f" gain -4 fade q 0 1.2 0.2
  plucked+=("$p" s:0.35)
done
finish plucked_strings "${plucked[@]}"

# Clicks of several heights and signs, single and doubled, after silences
# of many lengths.
clicks=(s:0.8)
for spec in 0.6:0.7 -0.75:0.33 0.3:0.15 0.95:1.3 -0.4:0.02 0.4:0.9 0.15:0.47 -0.9:0.08 0.8:2.1 0.5:0.011 0.5:1.6; do
  clicks+=("$(click "${spec%%:*}")" "s:${spec#*:}")
done
finish clicks "${clicks[@]}" "${clicks[@]}" "${clicks[@]}"

# Noise bursts: white, pink and brown at several levels and lengths.
bursts=(s:0.35)
for spec in whitenoise:0.08:-4 pinknoise:0.5:-10 brownnoise:1.1:-6 whitenoise:0.03:-20 whitenoise:0.9:-28 \
            pinknoise:0.15:-3 brownnoise:0.25:-16 pinknoise:1.6:-22 whitenoise:0.35:-9; do
  IFS=: read -r colour seconds level <<<"$spec"
  b=$(next)
  noise "$colour" "$seconds" "$level" "$b"
  bursts+=("$b" s:0.45)
done
finish noise_bursts "${bursts[@]}"

# Noise under a steady tone, and band-limited noise.
n1=$(next); noise pinknoise 6 -12 "$n1"
t1=$(next); sines 6 "1500:-14" "$t1"
m1=$(next); $SOX -m "$n1" "$t1" "$m1"
n2=$(next); noise whitenoise 7 -6 "$TMP/band.wav"; $SOX "$TMP/band.wav" "$n2" sinc 3000-8000 norm -15
n3=$(next); noise brownnoise 7 -8 "$n3"
finish noise_tones "$m1" "$n2" "$n3"
echo "done: $(ls "$OUT/stereo" | wc -l) clips in $OUT/stereo and $OUT/mono"

#!/bin/bash
# The material a listener tries a codec on first, as a validation set that
# training never sees: steady and switched pure tones, tone pairs and
# triples, sweeps, harmonic tones, clicks and castanet-like attacks, noise
# bursts, solo instruments, music and speech of voices outside training.
#
#   scripts/validation-set.sh OUTDIR
#
# Writes OUTDIR/<rate>/<mono|stereo>/<class>_<name>.wav (16-bit) for every
# rate the modes use (8000, 11025, 16000, 22050, 44100); <class> is one of
#   synth   steady tones (100 Hz ... 15 kHz, several levels), tones with
#           onsets and offsets, two and three simultaneous tones,
#           logarithmic and linear sweeps, harmonic tones (pitch-pipe- and
#           glockenspiel-like), noise bursts and steady noise
#   hard    castanet-like attacks, clicks, attacks after silence, sustained
#           pure tones in a legato line, solo instruments
#   music   band and orchestral recordings
#   speech  four voices that the codebooks were not trained on
# which bench/compare_quality.sh -s grades class by class. Tones and noise
# are made at each rate itself (frequencies above 0.45 of the rate are left
# out); recordings are resampled to it. A stereo clip carries the mono
# clip in both channels, except music (its own two channels; mono is
# their mean) and the noise clips (another noise in the right channel).
#
# Everything is deterministic: sox runs in its repeatable mode without
# dither and the voices synthesise the same waveform each run; existing
# files are kept. Sources, all Debian packages outside training:
#   sound-icons          instrument and percussion samples (GPL-2+)
#   frozen-bubble-data   music (GPL-2)
#   freedroidrpg-data    music (GPL-2+)
#   flite                voices awb and rms (BSD-like)
#   festvox-kdlpc16k     voice ked (free, as festival)
#   festvox-ca-ona-hts   voice ona, Catalan (free, as festival)
# (apt-get install sound-icons frozen-bubble-data freedroidrpg-data flite
#  festvox-kdlpc16k festvox-ca-ona-hts; festival comes with the voices.)
set -eu
OUT=${1:?usage: $0 OUTDIR}
RATES="8000 11025 16000 22050 44100"
SOX="sox -V1 -R -D"
ICONS=/usr/share/sounds/sound-icons
FB=/usr/share/games/frozen-bubble/snd
FD=/usr/share/freedroidrpg/data/sound/music
for need in "$ICONS/xylofon.wav" "$FB/introzik.ogg" "$FD/town.ogg"; do
  [ -f "$need" ] || { echo "$0: $need missing (install the packages named at the top of $0)" >&2; exit 1; }
done
for tool in flite text2wave sox; do
  command -v "$tool" >/dev/null || { echo "$0: $tool not found" >&2; exit 1; }
done

TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT

# keep FREQ RATE: true when a partial at FREQ Hz stays below 0.45 of RATE.
keep() { awk -v f="$1" -v r="$2" 'BEGIN { exit !(f < 0.45 * r) }'; }

# sines RATE SECONDS "FREQ:GAIN_DB ..." FILE: the partials below 0.45 of the
# rate, each at its own peak level (dB against full scale), summed into one
# channel.
sines() {
  local rate=$1 seconds=$2 partials=$3 file=$4 spec='' mix='' n=0 p
  for p in $partials; do
    keep "${p%%:*}" "$rate" || continue
    n=$((n + 1))
    spec="$spec sine ${p%%:*}"
    # sox's sine peaks at 1/sqrt(2) of full scale: GAIN_DB is made a peak
    # level against full scale.
    mix="$mix${mix:+,}${n}v$(awk -v g="${p#*:}" 'BEGIN { printf "%.6f", sqrt(2) * 10 ^ (g / 20) }')"
  done
  # shellcheck disable=SC2086
  $SOX -n -r "$rate" -b 16 -c "$n" "$TMP/partials.wav" synth "$seconds" $spec
  $SOX "$TMP/partials.wav" "$file" remix "$mix"
}

# silence RATE SECONDS FILE
silence() { $SOX -n -r "$1" -b 16 -c 1 "$3" trim 0 "$2"; }

# impulse RATE FILE: one sample at 0.9 of full scale and 10 ms of silence.
impulse() {
  printf '; Sample Rate %s\n; Channels 1\n0 0.9\n' "$1" >"$TMP/impulse.dat"
  $SOX "$TMP/impulse.dat" -b 16 "$2" pad 0 0.01
}

# castanet RATE FILE: one stroke, a 4 ms burst of band-passed noise that
# dies away exponentially, then a quieter second click 9 ms later (the two
# shells), as castanets sound.
castanet() {
  local rate=$1 top
  top=$(awk -v r="$rate" 'BEGIN { t = 0.45 * r; if (t > 9000) t = 9000; printf "%d", t }')
  $SOX -n -r "$rate" -b 16 -c 1 "$TMP/burst.wav" synth 0.004 whitenoise
  $SOX "$TMP/burst.wav" "$TMP/shell.wav" sinc 1200-"$top" fade q 0 0.004 0.0035 gain -2 pad 0 0.005
  $SOX "$TMP/shell.wav" "$TMP/shell2.wav" gain -8
  $SOX "$TMP/shell.wav" "$TMP/shell2.wav" "$2"
}

# glockenspiel RATE FILE: struck bars, the bar's partials (1, 2.76, 5.40,
# 8.93 times the note) each fading out from a sharp strike.
glockenspiel() {
  local rate=$1 file=$2 notes='' f i=0
  for f in 1568 2093 2349 1760 2637 1568; do
    i=$((i + 1))
    sines "$rate" 0.5 "$f:-8 $(awk -v f="$f" 'BEGIN { printf "%.1f:-14 %.1f:-20 %.1f:-26", 2.76 * f, 5.40 * f, 8.93 * f }')" \
      "$TMP/bar.wav"
    $SOX "$TMP/bar.wav" "$TMP/note$i.wav" fade l 0 0.5 0.49
    notes="$notes $TMP/note$i.wav"
  done
  # shellcheck disable=SC2086
  $SOX $notes "$file"
}

# pitchpipe RATE FILE: a reed's tone, the harmonics of 440 Hz falling 1/n.
pitchpipe() {
  local partials='' n
  for n in 1 2 3 4 5 6 7 8 9 10 11 12; do
    partials="$partials $((440 * n)):$(awk -v n="$n" 'BEGIN { printf "%.2f", -9 - 20 * log(n) / log(10) }')"
  done
  sines "$1" 3 "$partials" "$TMP/pipe.wav"
  $SOX "$TMP/pipe.wav" "$2" fade h 0.03 3 0.05
}

# legato RATE FILE: pure tones one after another, each held 0.6 s, with
# 5 ms fades so that the steps are the only change.
legato() {
  local notes='' f i=0
  for f in 262 330 392 523 659 784 1047 784 523; do
    i=$((i + 1))
    sines "$1" 0.6 "$f:-9" "$TMP/step.wav"
    $SOX "$TMP/step.wav" "$TMP/legato$i.wav" fade h 0.005 0.6 0.005
    notes="$notes $TMP/legato$i.wav"
  done
  # shellcheck disable=SC2086
  $SOX $notes "$2"
}

# sequence RATE FILE PART...: the parts one after another at RATE, mono
# (every part a file, resampled when it has another rate, or "s:SECONDS"
# for silence).
sequence() {
  local rate=$1 file=$2 parts='' part k=0
  shift 2
  for part in "$@"; do
    k=$((k + 1))
    case $part in
      s:*) silence "$rate" "${part#s:}" "$TMP/gap$k.wav"; parts="$parts $TMP/gap$k.wav" ;;
      *) $SOX "$part" -r "$rate" -c 1 "$TMP/part$k.wav" rate -v "$rate"; parts="$parts $TMP/part$k.wav" ;;
    esac
  done
  # shellcheck disable=SC2086
  $SOX $parts "$file"
}

# The synthetic and hard clips of one rate, mono, into DIR.
synthesize() {
  local rate=$1 dir=$2 f level
  for f_level in 100:-12 440:-6 1000:-6 1000:-30 3000:-12 7000:-12 11000:-18 15000:-18; do
    f=${f_level%%:*} level=${f_level#*:}
    keep "$f" "$rate" || continue
    sines "$rate" 4 "$f:$level" "$TMP/tone.wav"
    $SOX "$TMP/tone.wav" "$dir/synth_tone_${f}_m${level#-}.wav" fade h 0.01 4 0.01
  done
  # A tone switched on and off abruptly, and short bursts of a higher one.
  sines "$rate" 2 "1000:-6" "$TMP/on1.wav"
  sines "$rate" 1 "1000:-6" "$TMP/on2.wav"
  sequence "$rate" "$dir/synth_onset_1000.wav" s:0.5 "$TMP/on1.wav" s:0.5 "$TMP/on2.wav" s:0.5
  sines "$rate" 0.1 "2500:-9" "$TMP/pip.wav"
  sequence "$rate" "$dir/synth_bursts_2500.wav" s:0.3 "$TMP/pip.wav" s:0.4 "$TMP/pip.wav" s:0.4 "$TMP/pip.wav" \
    s:0.4 "$TMP/pip.wav" s:0.4 "$TMP/pip.wav" s:0.4 "$TMP/pip.wav" s:0.4
  sines "$rate" 4 "700:-12 1100:-12" "$TMP/two.wav"
  $SOX "$TMP/two.wav" "$dir/synth_two_tones.wav" fade h 0.01 4 0.01
  sines "$rate" 4 "440:-14 1250:-14 3200:-16" "$TMP/three.wav"
  $SOX "$TMP/three.wav" "$dir/synth_three_tones.wav" fade h 0.01 4 0.01
  local top
  top=$(awk -v r="$rate" 'BEGIN { printf "%d", 0.45 * r }')
  $SOX -n -r "$rate" -b 16 -c 1 "$dir/synth_sweep_log.wav" synth 8 sine "20/$top" gain -3 fade h 0.01 8 0.01
  $SOX -n -r "$rate" -b 16 -c 1 "$dir/synth_sweep_linear.wav" synth 8 sine "20:$top" gain -3 fade h 0.01 8 0.01
  pitchpipe "$rate" "$dir/synth_pitchpipe.wav"
  glockenspiel "$rate" "$dir/synth_glockenspiel.wav"
  $SOX -n -r "$rate" -b 16 -c 1 "$TMP/noise.wav" synth 0.2 whitenoise gain -12
  sequence "$rate" "$dir/synth_noise_bursts.wav" s:0.4 "$TMP/noise.wav" s:0.6 "$TMP/noise.wav" s:0.6 \
    "$TMP/noise.wav" s:0.6 "$TMP/noise.wav" s:0.4
  $SOX -n -r "$rate" -b 16 -c 1 "$dir/synth_noise_pink.wav" synth 3 pinknoise gain -15

  castanet "$rate" "$TMP/stroke.wav"
  local roll=() gap
  for gap in 0.12 0.12 0.25 0.06 0.06 0.06 0.5 0.12 0.12 0.25 0.06 0.06 0.06 0.06 0.5 0.25 0.25 0.5; do
    roll+=("$TMP/stroke.wav" "s:$gap")
  done
  sequence "$rate" "$dir/hard_castanets.wav" s:0.3 "${roll[@]}"
  impulse "$rate" "$TMP/click.wav"
  sequence "$rate" "$dir/hard_clicks.wav" s:0.5 "$TMP/click.wav" s:0.5 "$TMP/click.wav" s:0.25 "$TMP/click.wav" \
    s:0.1 "$TMP/click.wav" s:0.05 "$TMP/click.wav" s:0.7
  sequence "$rate" "$dir/hard_attack_after_silence.wav" s:1.5 "$TMP/stroke.wav" s:1.0 "$ICONS/percussion-28.wav" s:1.0 \
    "$ICONS/piano-3.wav" s:0.8 "$ICONS/xylofon.wav" s:0.5
  legato "$rate" "$dir/hard_sustained_tones.wav"
  sequence "$rate" "$dir/hard_solo_instruments.wav" s:0.2 "$ICONS/xylofon.wav" s:0.2 "$ICONS/electric-piano-3.wav" s:0.2 \
    "$ICONS/trumpet-1.wav" s:0.2 "$ICONS/violoncello-7.wav" s:0.2 "$ICONS/guitar-13.wav" s:0.2 \
    "$ICONS/cembalo-1.wav" "$ICONS/cembalo-2.wav" "$ICONS/cembalo-6.wav" s:0.3
}

# Speech, mono at 16 kHz, into DIR (resampled per rate later).
speak() {
  local dir=$1
  flite -voice awb -o "$dir/speech_awb_male.wav" -t \
    "The harbour lights came on one by one, and the ferry turned slowly into the wind before the rain began."
  flite -voice rms -o "$dir/speech_rms_male.wav" -t \
    "Please check the valve pressure twice a day, and write down every reading in the blue notebook by the door."
  echo "Six thin sheep stood silently in the shade, while a cheerful farmer whistled a short tune." |
    text2wave -eval "(voice_ked_diphone)" -o "$dir/speech_ked_male.wav"
  echo "El vent bufava fort aquella tarda, i les barques tornaven al port abans que es fes fosc." |
    text2wave -eval "(voice_upc_ca_ona_hts)" -o "$dir/speech_ona_female.wav"
}

# Music, 10 s stereo at 44.1 kHz, into DIR.
record() {
  local dir=$1 name start src
  while read -r name start src; do
    $SOX "$src" -b 16 "$dir/music_$name.wav" trim "$start" 10 rate -v 44100 channels 2 </dev/null
  done <<EOF
frozenbubble_intro        30 $FB/introzik.ogg
frozenbubble_main         60 $FB/frozen-mainzik-1p.ogg
freedroid_town            40 $FD/town.ogg
freedroid_temple          30 $FD/temple.ogg
freedroid_bleostrada      60 $FD/Bleostrada.ogg
freedroid_techbattle      30 $FD/TechBattle.ogg
EOF
}

mkdir -p "$TMP/speech" "$TMP/music"
speak "$TMP/speech"
record "$TMP/music"
for rate in $RATES; do
  mono=$OUT/$rate/mono stereo=$OUT/$rate/stereo
  [ -d "$mono" ] && [ -d "$stereo" ] && continue
  mkdir -p "$TMP/$rate"
  synthesize "$rate" "$TMP/$rate"
  for clip in "$TMP/speech"/*.wav; do
    $SOX "$clip" -b 16 "$TMP/$rate/$(basename "$clip")" rate -v "$rate"
  done
  mkdir -p "$TMP/out/mono" "$TMP/out/stereo"
  for clip in "$TMP/$rate"/*.wav; do
    name=$(basename "$clip")
    cp "$clip" "$TMP/out/mono/$name"
    case $name in
      synth_noise_*)
        # The right channel: the same clip with another noise (sox seeds
        # each run alike, so reversing it gives a different noise).
        $SOX "$clip" "$TMP/reversed.wav" reverse
        $SOX -M "$clip" "$TMP/reversed.wav" "$TMP/out/stereo/$name" ;;
      *) $SOX "$clip" "$TMP/out/stereo/$name" channels 2 ;;
    esac
  done
  for clip in "$TMP/music"/*.wav; do
    name=$(basename "$clip")
    $SOX "$clip" -b 16 "$TMP/out/stereo/$name" rate -v "$rate"
    $SOX "$TMP/out/stereo/$name" "$TMP/out/mono/$name" remix -
  done
  mkdir -p "$OUT/$rate"
  rm -rf "$mono" "$stereo"
  mv "$TMP/out/mono" "$mono"
  mv "$TMP/out/stereo" "$stereo"
  rm -rf "${TMP:?}/$rate"
done

#!/bin/bash
# A training corpus more than ten times the first one, from Debian packages
# and our own synthesis, in five classes:
#   music    75 s of up to 28 tracks of each of nine game-music packages
#            (twice from tracks of four minutes or more)
#   speech   recorded telephone prompts of five voices (8 kHz recordings,
#            so at 8000 and 11025 Hz only) and eight festival voices reading
#            the licence texts of /usr/share/common-licenses (every rate)
#   solo     melodies of our own (seeded random walks, written as ABC,
#            abc2midi) played by 24 instruments of two General MIDI
#            SoundFonts through fluidsynth
#   attacks  the recorded hits of the Hydrogen drum kits and Sonic Pi's drum,
#            percussion and tabla samples, one after the other with gaps,
#            and drum patterns of our own on the SoundFonts' drum kits
#   tones    steady tones, tone bursts, sweeps, tremolo and FM tones,
#            harmonic waveforms, chords and noise bands made with sox
#
#   scripts/larger-corpus.sh OUTDIR [JOBS]
#
# Writes OUTDIR/<rate>/<mono|stereo>/<class>_<name>.wav (16-bit) for the
# rates the modes use, as the first corpus: a 44100 Hz stereo master in
# OUTDIR/.master (mono sources in both channels), then sox "rate -v" to
# each rate the clip is for and "remix -" for mono; recordings keep their level (sox -G only keeps the resampling
# from clipping), synthetic material is set to a peak level of its own.
# OUTDIR/MANIFEST.tsv lists every clip: class, seconds, rates, package,
# version, licence (from the package's copyright file) and source;
# OUTDIR/TOTALS.txt the hours per class and rate. Deterministic (sox's
# repeatable mode, no dither, fixed seeds); existing clips are kept.
#
# None of it comes from the packages kept for the validation set
# (scripts/validation-set.sh) or from those reserved for independent
# evaluation, and the tones use other frequencies, levels and timings than
# the validation set's. The audio stays out of the repository.
set -euo pipefail
OUT=${1:?usage: $0 OUTDIR [JOBS]}
JOBS=${2:-4}
RATES="8000 11025 16000 22050 44100"
SOX="sox -V1 -R -D -G"
MUSIC_LEN=75
CLIP_LEN=60  # speech and sample runs are cut into clips of this length

MUSIC_PKGS="wesnoth-1.16-music singularity-music asc-music supertuxkart-data hedgewars-data widelands-data
  megaglest-data colobot-common-sounds extremetuxracer-data"
SPEECH_PKGS="asterisk-core-sounds-en-wav asterisk-core-sounds-es-wav asterisk-core-sounds-fr-wav
  asterisk-core-sounds-it-wav asterisk-core-sounds-ru-wav festival festvox-kallpc16k festvox-us-slt-hts
  festvox-italp16k festvox-itapc16k festvox-suopuhe-lj festvox-suopuhe-mv festvox-czech-dita festvox-ru"
INSTRUMENT_PKGS="fluid-soundfont-gm musescore-general-soundfont-lossless fluidsynth abcmidi hydrogen-drumkits
  sonic-pi-samples"
PKGS="sox libsox-fmt-all $MUSIC_PKGS $SPEECH_PKGS $INSTRUMENT_PKGS"
# Never these: the validation set's sources and the reserved ones.
FORBIDDEN="sound-icons frozen-bubble-data freedroidrpg-data flite festvox-kdlpc16k festvox-kdlpc8k
  festvox-ca-ona-hts warzone2100-music drascula-music hyperrogue-music planetblupi-music-ogg
  planetblupi-music-midi fb-music-high pocketsphinx-testdata espeak-ng"

FLUID=/usr/share/sounds/sf2/FluidR3_GM.sf2
MUSESCORE=/usr/share/sounds/sf2/MuseScore_General_Full.sf2

install_packages() {
  local p missing=
  for p in $PKGS; do
    dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q 'ok installed' || missing="$missing $p"
  done
  [ -z "$missing" ] && return
  echo "installing:$missing"
  apt-get -o DPkg::Lock::Timeout=600 update -qq
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends \
    $missing >/dev/null
}

check_sources() {
  local p
  for p in $PKGS; do
    case " $(echo $FORBIDDEN) " in *" $p "*) echo "$0: $p is kept out of training" >&2; exit 1 ;; esac
  done
}

# licence PACKAGE: the licences its copyright file names.
licence() {
  local f=/usr/share/doc/$1/copyright l
  l=$(grep -h '^License: *[^ ]' "$f" 2>/dev/null | sed 's/^License: *//' | sort -u | paste -sd ';' || true)
  [ -n "$l" ] || l=$(grep -o -i -m1 -E 'GNU (Lesser |Library )?General Public License|GPL[-v0-9.+]*|Creative Commons[A-Za-z -]*[0-9.]*|BSD|MIT|public domain|Artistic' "$f" 2>/dev/null | head -1 || true)
  echo "${l:-see $f}"
}

version() { dpkg-query -W -f='${Version}' "$1" 2>/dev/null || echo "-"; }

# master NAME CLASS RATES PACKAGE SOURCE START LEN [GAIN]: cuts LEN s from
# START of $W/src.wav into the master, makes the versions for RATES and
# writes the clip's manifest line. GAIN: a peak level (dBFS) to set, for
# synthetic material.
master() {
  local name=$1 class=$2 rates=$3 pkg=$4 src=$5 start=$6 len=$7 gain=${8:-} r c f m
  m=$OUT/.master/${class}_$name.wav
  if [ ! -s "$m" ] && [ -n "$gain" ]; then
    # sox's -G guard and gain -n exclude each other; gain -n cannot clip.
    sox -V1 -R -D "$W/src.wav" -b 16 "$W/m.wav" trim "$start" "$len" rate -v 44100 channels 2 gain -n "$gain"
    mv "$W/m.wav" "$m"
  elif [ ! -s "$m" ]; then
    $SOX "$W/src.wav" -b 16 "$W/m.wav" trim "$start" "$len" rate -v 44100 channels 2
    mv "$W/m.wav" "$m"
  fi
  for r in $rates; do
    for c in mono stereo; do
      f=$OUT/$r/$c/${class}_$name.wav
      [ -s "$f" ] && continue
      if [ $c = stereo ] && [ "$r" = 44100 ]; then ln "$m" "$f" && continue; fi
      if [ $c = mono ]; then $SOX "$m" -b 16 "$W/d.wav" remix - rate -v "$r"
      else $SOX "$m" -b 16 "$W/d.wav" rate -v "$r"; fi
      mv "$W/d.wav" "$f"
    done
  done
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "${class}_$name" "$class" "$(soxi -D "$m")" "${rates// /,}" \
    "$pkg" "$(version "$pkg")" "$(licence "$pkg")" "$src" >"$OUT/.manifest/${class}_$name.tsv"
}

# cut NAME CLASS RATES PACKAGE SOURCE [GAIN]: $W/src.wav in clips of
# CLIP_LEN s (the last one kept when it has at least half of that).
cut_clips() {
  local name=$1 class=$2 rates=$3 pkg=$4 src=$5 gain=${6:-} total n=0 at=0
  total=$(soxi -D "$W/src.wav")
  while awk -v t="$total" -v a="$at" -v l=$CLIP_LEN 'BEGIN { exit !(t - a >= l / 2) }'; do
    n=$((n + 1))
    master "${name}_$(printf %02d $n)" "$class" "$rates" "$pkg" "$src" "$at" \
      "$(awk -v t="$total" -v a="$at" -v l=$CLIP_LEN 'BEGIN { print (t - a < l ? t - a : l) }')" "$gain"
    at=$((at + CLIP_LEN))
  done
}

# ---- music: a 75 s excerpt from 20 % into each track long enough for it,
# and one from 60 % into each track of four minutes or more
music_package() {
  local pkg=$1 f d n=0 name at start
  while IFS= read -r f; do
    d=$(soxi -D "$f" 2>/dev/null || echo 0)
    awk -v d="$d" -v l=$MUSIC_LEN 'BEGIN { exit !(d >= l + 20) }' || continue
    n=$((n + 1))
    [ $n -le 28 ] || break
    name=$(basename "${f%.*}" | tr -c 'A-Za-z0-9\n' '_' | tr 'A-Z' 'a-z')
    name=${pkg%%-*}_$name
    [ -s "$W/src.wav" ] && rm "$W/src.wav"
    for at in 20 60; do
      [ $at = 20 ] || awk -v d="$d" 'BEGIN { exit !(d >= 240) }' || continue
      [ $at = 20 ] || name=${name}_b
        start=$(awk -v d="$d" -v l=$MUSIC_LEN -v a=$at 'BEGIN { s = int(a / 100 * d); if (s > d - l - 1) s = int(d - l - 1); print s }')
      [ -s "$W/src.wav" ] || $SOX "$f" "$W/src.wav"
      master "$name" music "$RATES" "$pkg" "${f#/usr/share/}@$start" "$start" "$MUSIC_LEN"
    done
  done < <(dpkg -L "$pkg" | grep -iE '\.(ogg|mp3|flac)$' | grep -i music | LC_ALL=C sort)
}

# ---- speech
# prompts VOICE_DIR PACKAGE: every prompt of a voice, 0.4 s apart, as
# clips at the two rates its 8 kHz recordings fill.
prompts() {
  local dir=$1 pkg=$2 f
  find "$dir" -name '*.wav' | LC_ALL=C sort | while IFS= read -r f; do
    sox -V1 "$f" -t f32 -r 44100 -c 1 - pad 0 0.4
  done | sox -V1 -t f32 -r 44100 -c 1 - -b 16 "$W/src.wav"
  cut_clips "prompts_$(basename "$dir" | tr 'A-Z' 'a-z')" speech "8000 11025" "$pkg" "${dir#/usr/share/}"
}

# reading VOICE PACKAGE TEXT CHARS: the voice reading the first CHARS
# characters of a licence text (a name in /usr/share/common-licenses), or
# of its own prompt list (TEXT "prompts": a voice that reads only its own
# language and script).
reading() {
  local voice=$1 pkg=$2 text=/usr/share/common-licenses/$3 chars=$4
  if [ "$3" = prompts ]; then
    text=$W/prompts.txt
    sed -n 's/^( [^ ]* "\(.*\)" )$/\1/p' /usr/share/festival/voices/*/"$voice"/etc/txt.done.data | tr -d '+' >"$text"
  fi
  head -c "$chars" "$text" | tr -s ' \n' ' ' | text2wave -eval "(voice_$voice)" -o "$W/tts.wav"
  sox -V1 "$W/tts.wav" -b 16 "$W/src.wav" rate -v 44100
  cut_clips "${voice%%_*}_$(echo "$3" | tr 'A-Z.' 'a-z_')" speech "$RATES" "$pkg" "festival $voice reading $3"
}

# ---- solo instruments and drum patterns
# melody SEED PROGRAM BARS TEMPO KEY LOW: ABC text of a seeded random walk
# over the key's scale (LOW: an octave down), for General MIDI PROGRAM.
melody() {
  awk -v seed="$1" -v program="$2" -v bars="$3" -v tempo="$4" -v key="$5" -v low="$6" 'BEGIN {
    srand(seed)
    split("C D E F G A B c d e f g a b c'"'"' d'"'"' e'"'"'", scale, " ")
    split("2 2 1 1 4 2 3 1", lens, " ")
    printf "X:1\nT:line %d\nM:4/4\nL:1/8\nQ:1/4=%d\nK:%s\n%%%%MIDI program %d\n", seed, tempo, key, program
    pos = 8 + int(rand() * 3); bar = 0; inbar = 0
    while (bar < bars) {
      step = int(rand() * 5) - 2; if (rand() < 0.15) step *= 2
      pos += step; if (pos < 1) pos = 2; if (pos > 17) pos = 16
      len = lens[1 + int(rand() * 8)]; if (inbar + len > 8) len = 8 - inbar
      note = scale[pos]; if (low) note = note ","
      if (rand() < 0.08) note = "z"
      printf "%s%s", note, (len == 1 ? "" : len); inbar += len
      if (inbar == 8) { printf "|"; inbar = 0; bar++; if (bar % 4 == 0) printf "\n" }
    }
    print (low ? "C,8" : "C8") "|]"
  }'
}

# drums SEED KIT BARS TEMPO: ABC text of a seeded drum pattern on channel 10
# (kick, snare, hats, toms, cymbals, hand percussion), kit = GM drum program.
drums() {
  awk -v seed="$1" -v kit="$2" -v bars="$3" -v tempo="$4" 'BEGIN {
    srand(seed)
    split("C,, D,, ^F,, ^A,, A,, C, ^C, ^D, ^D,, ^G, ^F, ^D A, E,, ^C,, G,,", hit, " ")
    printf "X:1\nT:drums %d\nM:4/4\nL:1/16\nQ:1/4=%d\nK:C\n%%%%MIDI channel 10\n%%%%MIDI program %d\n", seed, tempo, kit
    for (bar = 0; bar < bars; bar++) {
      for (i = 0; i < 16; i++) {
        if (i % 4 == 0 && rand() < 0.85) { n = (i % 8 == 0) ? hit[1] : hit[2]; }
        else if (rand() < 0.55) { n = hit[1 + int(rand() * 16)]; }
        else n = "z"
        v = 40 + int(rand() * 87)
        printf "!%s!%s", (v > 100 ? "f" : v > 70 ? "mf" : "p"), n
      }
      printf "|"; if (bar % 4 == 3) printf "\n"
    }
    print "]"
  }'
}

# render NAME CLASS PACKAGE SF2 ABCTEXT GAIN: plays the ABC text with the SoundFont.
render() {
  local name=$1 class=$2 pkg=$3 sf2=$4 text=$5 gain=$6
  printf '%s\n' "$text" >"$W/tune.abc"
  abc2midi "$W/tune.abc" -o "$W/tune.mid" -quiet -silent >/dev/null
  fluidsynth -q -ni -F "$W/tune.wav" -r 44100 -g 0.5 "$sf2" "$W/tune.mid" >/dev/null 2>&1
  $SOX "$W/tune.wav" "$W/src.wav" silence 1 0.01 0.1% reverse silence 1 0.05 0.05% reverse
  master "$name" "$class" "$RATES" "$pkg" "$(head -n 2 "$W/tune.abc" | tail -n 1) on ${sf2##*/}" 0 \
    "$(soxi -D "$W/src.wav")" "$gain"
}

# hits NAME PACKAGE FILES...: the samples one after the other, gaps of 0.2
# to 0.7 s in turn.
hits() {
  local name=$1 pkg=$2 f i=0
  shift 2
  for f in "$@"; do
    i=$((i + 1))
    sox -V1 "$f" -t f32 -r 44100 -c 2 - pad 0 "0.$((2 + i % 6))"
  done | sox -V1 -t f32 -r 44100 -c 2 - -b 16 "$W/src.wav"
  cut_clips "$name" attacks "$RATES" "$pkg" "${#} samples from $pkg"
}

# ---- tones and sweeps: name, seconds, peak dBFS, sox synth arguments and effects
tone() {
  local name=$1 len=$2 gain=$3
  shift 3
  # shellcheck disable=SC2068
  $SOX -n -r 44100 -b 16 -c 1 "$W/src.wav" $@
  master "$name" tones "$RATES" sox "sox -n $* (peak ${gain} dBFS)" 0 "$len" "$gain"
}

tones() {
  local f g
  # steady tones on a grid of ratio 1.742 from 87 Hz, 9 s at three levels each
  for f in 87 151.6 264 460 802 1397 2433 4238 7383 12861; do
    $SOX -n -r 44100 -b 16 -c 1 "$W/a.wav" synth 9 sine "$f" pad 0 1
    $SOX "$W/a.wav" -b 16 "$W/b.wav" gain -14
    $SOX "$W/a.wav" -b 16 "$W/c.wav" gain -28
    $SOX "$W/a.wav" "$W/b.wav" "$W/c.wav" "$W/src.wav"
    master "steady_${f%.*}" tones "$RATES" sox "sine $f Hz, 9 s at 0, -14 and -28 dB" 0 30 -4
  done
  # bursts: 0.15 to 0.6 s on, as long off, with 3 ms ramps
  for f in 331 997 2903 6011; do
    for g in 0.15 0.6; do
      $SOX -n -r 44100 -b 16 -c 1 "$W/b.wav" synth "$g" sine "$f" fade h 0.003 "$g" 0.003 pad 0 "$g"
      $SOX "$W/b.wav" "$W/src.wav" repeat $(awk -v g="$g" 'BEGIN { print int(20 / (2 * g)) }')
      master "burst_${f}_${g/./}" tones "$RATES" sox "sine $f Hz bursts of $g s" 0 20 -9
    done
  done
  tone sweep_exp_up 24 -3 synth 24 sine 35/18000
  tone sweep_exp_down 24 -10 synth 24 sine 18000/35
  tone sweep_lin_up 20 -6 synth 20 sine 150:13000
  tone sweep_lin_down 20 -18 synth 20 sine 13000:150
  tone sweep_narrow 20 -5 synth 20 sine 410:590
  tone sweep_square 20 -8 synth 20 square 45/2700 lowpass 9000
  tone sweep_triangle 20 -7 synth 20 triangle 70/5200
  tone sweep_saw 20 -9 synth 20 sawtooth 110:1900
  tone chirps 20 -6 synth 0.4 sine 600/6400 pad 0 0.35 repeat 26
  tone tremolo_523 20 -5 synth 20 sine 523 tremolo 4.5 70
  tone tremolo_1777 20 -12 synth 20 sine 1777 tremolo 9 40
  tone fm_700 20 -6 synth 20 sine 700 synth 20 sine fmod 5.5
  tone fm_3100 20 -10 synth 20 sine 3100 synth 20 sine fmod 0.7
  tone saw_98 20 -8 synth 20 sawtooth 98
  tone square_233 20 -12 synth 20 square 233 lowpass 7000
  tone trapezium_617 20 -9 synth 20 trapezium 617
  tone pluck_line 20 -4 synth 0.5 pluck 196 pluck 247 pad 0 0.25 repeat 26
  tone chord_fifth 20 -5 synth 20 sine 294 sine 441 remix -
  tone chord_minor 20 -6 synth 20 sine 370 sine 440 sine 554 remix -
  tone chord_wide 20 -7 synth 20 sine 123 sine 1881 sine 7013 remix -
  tone beating 20 -5 synth 20 sine 1000 sine 1003.5 remix -
  tone noise_pink_band 20 -12 synth 20 pinknoise sinc 500-2500
  tone noise_brown 20 -15 synth 20 brownnoise
  tone noise_white_high 20 -20 synth 20 whitenoise sinc 6000
  tone noise_gated 20 -9 synth 0.3 pinknoise pad 0 0.5 repeat 24
}

install_packages
check_sources
for r in $RATES; do mkdir -p "$OUT/$r/mono" "$OUT/$r/stereo"; done
mkdir -p "$OUT/.manifest" "$OUT/.master"
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT

# run NAME COMMAND...: in the background with a work directory of its own,
# at most JOBS at a time (errexit holds in it); a job that fails has its
# log shown and fails the script at the end.
run() {
  local name=$1
  shift
  while [ "$(jobs -rp | wc -l)" -ge "$JOBS" ]; do wait -n || touch "$TMP/failed"; done
  (
    W=$TMP/$name
    mkdir -p "$W"
    "$@" >"$TMP/$name.log" 2>&1
    rm -rf "$W"
    touch "$TMP/$name.done"
    echo "$name"
  ) &
}

for p in $MUSIC_PKGS; do run "music_$p" music_package "$p"; done

for d in /usr/share/asterisk/sounds/*/; do
  first=$(find "$d" -name '*.wav' -print -quit)
  run "prompts_$(basename "$d")" prompts "${d%/}" "$(dpkg -S "$first" | cut -d: -f1)"
done
run read_kal reading kal_diphone festvox-kallpc16k GPL-3 7000
run read_slt reading cmu_us_slt_arctic_hts festvox-us-slt-hts GPL-2 7000
run read_lp reading lp_diphone festvox-italp16k Apache-2.0 5000
run read_pc reading pc_diphone festvox-itapc16k LGPL-2.1 5000
run read_lj reading suo_fi_lj_diphone festvox-suopuhe-lj MPL-2.0 5000
run read_mv reading hy_fi_mv_diphone festvox-suopuhe-mv Artistic 5000
run read_dita reading czech_dita festvox-czech-dita GFDL-1.3 5000
run read_ru reading msu_ru_nsh_clunits festvox-ru prompts 9000

# Solo instruments: General MIDI programs with the octave they play in.
n=0
for spec in 0:0 6:0 8:0 9:0 11:0 12:0 13:0 19:0 21:0 22:0 24:0 25:0 32:1 40:0 41:0 42:1 46:0 56:0 57:1 60:0 65:0 68:0 \
  71:0 73:0; do
  n=$((n + 1))
  program=${spec%:*} low=${spec#*:}
  for sf in fluid musescore; do
    [ $sf = fluid ] && sf2=$FLUID pkg=fluid-soundfont-gm || sf2=$MUSESCORE pkg=musescore-general-soundfont-lossless
    seed=$((n * 7 + ${#sf}))
    keys=(C G D A F Bb Eb E)
    run "solo_${program}_$sf" render "gm${program}_$sf" solo "$pkg" "$sf2" \
      "$(melody $seed "$program" 28 $((72 + seed % 60)) "${keys[$((seed % 8))]}" "$low")" "-$((1 + seed % 9))"
  done
done

# Attacks: recorded hits, then patterns on the drum kits.
while IFS= read -r kit; do
  name=$(basename "$kit" | tr -c 'A-Za-z0-9\n' '_' | tr 'A-Z' 'a-z')
  mapfile -t files < <(find "$kit" -iname '*.flac' -o -iname '*.wav' | LC_ALL=C sort)
  run "hits_$name" hits "hydrogen_$name" hydrogen-drumkits "${files[@]}"
done < <(find /usr/share/hydrogen/data/drumkits -mindepth 1 -maxdepth 1 -type d | LC_ALL=C sort)
for group in drum bd sn perc tabla elec; do
  mapfile -t files < <(find /usr/share/sonic-pi/samples -iname "${group}_*.flac" | LC_ALL=C sort)
  run "hits_sonicpi_$group" hits "sonicpi_$group" sonic-pi-samples "${files[@]}"
done
for kit in 0 8 16 24 25 32 40 48; do
  for sf in fluid musescore; do
    [ $sf = fluid ] && sf2=$FLUID pkg=fluid-soundfont-gm || sf2=$MUSESCORE pkg=musescore-general-soundfont-lossless
    seed=$((kit * 3 + ${#sf}))
    run "drums_${kit}_$sf" render "drums_gm${kit}_$sf" attacks "$pkg" "$sf2" \
      "$(drums $seed "$kit" 32 $((84 + seed % 70)))" "-$((1 + seed % 6))"
  done
done

run tones tones
while [ "$(jobs -rp | wc -l)" -gt 0 ]; do wait -n || touch "$TMP/failed"; done
if [ -e "$TMP/failed" ]; then
  for log in "$TMP"/*.log; do
    [ -e "${log%.log}.done" ] || { echo "--- ${log##*/}"; tail -n 20 "$log"; } >&2
  done
  echo "$0: some sources failed (see above)" >&2
  exit 1
fi

# The manifest and the totals.
{
  printf 'clip\tclass\tseconds\trates\tpackage\tversion\tlicence\tsource\n'
  LC_ALL=C sort "$OUT"/.manifest/*.tsv
} >"$OUT/MANIFEST.tsv"
awk -F'\t' -v rates="$RATES" 'NR > 1 {
    s[$2] += $3; n[$2]++; split($4, r, ","); for (i in r) at[$2, r[i]] += $3; all += $3
  } END {
    nr = split(rates, R, " ")
    printf "%-8s %6s %8s", "class", "clips", "hours"; for (i = 1; i <= nr; i++) printf " %9s", R[i] " Hz"; print ""
    for (c in s) {
      printf "%-8s %6d %8.2f", c, n[c], s[c] / 3600
      for (i = 1; i <= nr; i++) printf " %9.2f", at[c, R[i]] / 3600; print ""
      for (i = 1; i <= nr; i++) t[R[i]] += at[c, R[i]]
    }
    printf "%-8s %6d %8.2f", "all", NR - 1, all / 3600; for (i = 1; i <= nr; i++) printf " %9.2f", t[R[i]] / 3600
    print "\n(hours of distinct audio; each clip is there in mono and in stereo at every rate it lists)"
  }' "$OUT/MANIFEST.tsv" >"$OUT/TOTALS.txt"
cat "$OUT/TOTALS.txt"

#!/bin/bash
# More music for training the codebooks: 30 s clips of recordings that the
# training corpus does not cut from (so no validation clip's source is
# here), from the same Debian packages, installed by the corpus script.
#
#   scripts/extra-training-clips.sh OUTDIR
#
# Writes OUTDIR/stereo/<clip>.wav (44100 Hz, 16-bit) and OUTDIR/mono/<clip>.wav
# (the two channels' mean), cut with sox at a fixed offset; files that exist
# are kept. vqftrain takes them as listed files beside --corpus (see
# data/TwinVQ2.cdb.txt for the command that made the bundled database).
set -eu
OUT=${1:?usage: $0 OUTDIR}
LEN=30
SOX="sox -V1 -R -D -G"
WES=/usr/share/games/wesnoth/1.16/data/core/music
UFO=/usr/share/games/ufoai/base/0music.pk3:music
NEX=/usr/share/games/nexuiz/data/music.pk3:sound/cdtracks
SIN=/usr/share/games/singularity/music
ASC=/usr/share/games/asc/music
[ -d "$WES" ] && [ -d "$SIN" ] || { echo "$0: the corpus packages are not installed (run the corpus script first)" >&2; exit 1; }

TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
mkdir -p "$OUT/stereo" "$OUT/mono"

# decode SOURCE: a file, or pk3:member of a zip archive, as a sox stream
decode() {
  case $1 in
    *.pk3:*) unzip -p "${1%%:*}" "${1#*:}" | sox -V1 -t ogg - -t sox - ;;
    *)       sox -V1 "$1" -t sox - ;;
  esac
}

clip() {
  local name=$1 start=$2 src=$3
  local s=$OUT/stereo/$name.wav m=$OUT/mono/$name.wav
  if [ ! -s "$s" ]; then
    decode "$src" | $SOX -t sox - -b 16 "$TMP/s.wav" trim "$start" $LEN rate -v 44100 channels 2
    [ "$(soxi -s "$TMP/s.wav")" = $((LEN * 44100)) ] || { echo "$name: source too short" >&2; exit 1; }
    mv "$TMP/s.wav" "$s"
  fi
  if [ ! -s "$m" ]; then
    $SOX "$s" -b 16 "$TMP/m.wav" remix -
    mv "$TMP/m.wav" "$m"
  fi
}

while read -r name start src; do
  [ -n "$name" ] && clip "$name" "$start" "$src" </dev/null
done <<EOF
x_wesnoth_breaking_the_chains     60 $WES/breaking_the_chains.ogg
x_wesnoth_casualties_of_war      120 $WES/casualties_of_war.ogg
x_wesnoth_elvish_theme            60 $WES/elvish-theme.ogg
x_wesnoth_heroes_rite             60 $WES/heroes_rite.ogg
x_wesnoth_into_the_shadows        60 $WES/into_the_shadows.ogg
x_wesnoth_legends_of_the_north    60 $WES/legends_of_the_north.ogg
x_wesnoth_northern_mountains      60 $WES/northern_mountains.ogg
x_wesnoth_northerners             60 $WES/northerners.ogg
x_wesnoth_nunc_dimittis           60 $WES/nunc_dimittis.ogg
x_wesnoth_return_to_wesnoth       60 $WES/return_to_wesnoth.ogg
x_wesnoth_siege_of_laurelmor      60 $WES/siege_of_laurelmor.ogg
x_wesnoth_the_deep_path           60 $WES/the_deep_path.ogg
x_wesnoth_vengeful               120 $WES/vengeful.ogg
x_wesnoth_wanderer                60 $WES/wanderer.ogg
x_wesnoth_weight_of_revenge       60 $WES/weight_of_revenge.ogg
x_singularity_advanced_simulacra  60 $SIN/Advanced Simulacra.ogg
x_singularity_awakening           60 $SIN/Awakening.ogg
x_singularity_by_product          60 $SIN/By-Product.ogg
x_singularity_coherence           60 $SIN/Coherence.ogg
x_singularity_deprecation         60 $SIN/Deprecation.ogg
x_singularity_enemy_unknown       60 $SIN/Enemy Unknown.ogg
x_singularity_inevitable          60 $SIN/Inevitable.ogg
x_singularity_orbital_elevator    60 $SIN/Orbital Elevator.ogg
x_singularity_through_space       60 $SIN/Through Space.ogg
x_asc_frontiers                  120 $ASC/frontiers.mp3
x_ufoai_battlescape03             30 $UFO/Crystan-Battlescape03.ogg
x_ufoai_battlescape05             30 $UFO/Crystan-Battlescape05.ogg
x_ufoai_geosphere02               30 $UFO/Crystan-Geosphere02.ogg
x_ufoai_david01                   30 $UFO/David01.ogg
x_ufoai_david04                   30 $UFO/David04.ogg
x_ufoai_marine_alien_raid         30 $UFO/MarineAlienRaid.ogg
x_ufoai_marine_urban_warfare      30 $UFO/MarineUrbanWarfare.ogg
x_ufoai_psymong_n2                30 $UFO/PsymongN2.ogg
x_ufoai_psymong_o5                30 $UFO/PsymongO5.ogg
x_ufoai_returnjourney             60 $UFO/returnjourney.ogg
x_ufoai_karlmacklin_geoscape      30 $UFO/karlmacklin_geoscape.ogg
x_ufoai_van_mission3              30 $UFO/van_mission3.ogg
x_nexuiz_beast_of_insanity        30 $NEX/beast-of-insanity.ogg
x_nexuiz_calling_bogus            30 $NEX/calling-bogus.ogg
x_nexuiz_chaos_fog                30 $NEX/chaos-fog.ogg
x_nexuiz_desert3                  30 $NEX/desert3.ogg
x_nexuiz_infight                  60 $NEX/infight.ogg
x_nexuiz_ninesix                  30 $NEX/ninesix.ogg
x_nexuiz_northern_lights          60 $NEX/northern-lights.ogg
x_nexuiz_sixtyfour_revisited      30 $NEX/sixtyfour_revisited.ogg
x_nexuiz_stairs                   30 $NEX/stairs.ogg
EOF
echo "done: $(ls "$OUT/stereo" | wc -l) clips in $OUT/stereo and $OUT/mono"

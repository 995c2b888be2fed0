# Shared by the bench scripts that run the everyday codecs beside ours
# (sourced, not run).

# lame's bit rate for a mode: the next legal rate at or below K kbit/s, from
# the rates of MPEG-1 at 32 kHz and up, MPEG-2 at 16-24 kHz, MPEG-2.5 below.
lame_bitrate() {
  local rate=$1 k=$2 legal best=0
  if [ "$rate" -ge 32000 ]; then legal="32 40 48 56 64 80 96 112 128 160 192 224 256 320"
  elif [ "$rate" -ge 16000 ]; then legal="8 16 24 32 40 48 56 64 80 96 112 128 144 160"
  else legal="8 16 24 32 40 48 56 64"; fi
  for b in $legal; do [ "$b" -le "$k" ] && best=$b; done
  echo "$best"
}

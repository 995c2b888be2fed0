#!/usr/bin/env bash
# Writes cmake/encoder_run_order.ld: the functions of libvqfenc and vqfenc
# that an encode runs, found by running vqfenc under callgrind in every mode
# with both choice sets, gathered into one output section ahead of the rest
# of the code. A run's page faults map code 64 KiB at a time (the kernel's
# fault-around), so code that an encode never runs, when spread between the
# code it does run, is resident all the same; gathered apart it stays on disk.
# A function missing from the list (new since the last run of this script)
# is only placed with the rest: the output is the same, the run maps one
# more stretch of code. Rerun after larger changes to see what they run.
#   scripts/run-order.sh [BUILD_DIR [CLIP_DIR [JOBS]]]
# BUILD_DIR: where the script builds vqfenc for the runs (default
# build-run-order), in Release and linked without the current order, whose
# own text section callgrind cannot place in an object; CLIP_DIR: music clips as
# CLIP_DIR/RATE_HZ/{mono,stereo}/*.wav, the first of each folder encoded
# (default: seconds of synthetic noise, which miss a few paths that music
# takes); JOBS runs at once (default 4). Needs valgrind and sox.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-run-order}
clips=${2:-}
jobs=${3:-4}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVQF_RUN_ORDER=OFF -DVQF_BUILD_TESTS=OFF -DVQF_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target vqfenc_cli codebook_database >/dev/null
modes="8:1:8 8:2:16 11:1:8 11:2:16 11:1:10 11:2:20 16:1:16 16:2:32 22:1:20 22:2:40 22:1:24 22:2:48 22:1:32 22:2:64 44:1:40 44:2:80 44:1:48 44:2:96"
running=0
for m in $modes; do
  IFS=: read -r rate channels kbit <<<"$m"
  case $rate in 11) hz=11025 ;; 22) hz=22050 ;; 44) hz=44100 ;; *) hz=$((rate * 1000)) ;; esac
  layout=mono
  [ "$channels" = 2 ] && layout=stereo
  if [ -n "$clips" ]; then
    input=$(ls "$clips/$hz/$layout/"*.wav | head -1)
  else
    input=$work/$hz-$layout.wav
    [ -f "$input" ] || sox -n -r "$hz" -c "$channels" -b 16 "$input" synth 4 pinknoise tremolo 3 90 fade 0.5 4 0.5
  fi
  mono=""
  [ "$channels" = 1 ] && mono=--mono
  for choices in "" --reference; do
    valgrind --tool=callgrind --demangle=no --callgrind-out-file="$work/$m$choices.out" \
      "$build"/bin/vqfenc -q --seed 7 -b "$kbit" --copyright x $mono $choices "$input" "$work/$m$choices.vqf" \
      >/dev/null 2>&1 &
    running=$((running + 1))
    if [ "$running" -ge "$jobs" ]; then
      wait
      running=0
    fi
  done
done
wait
python3 - "$work" > cmake/encoder_run_order.ld <<'PY'
import glob, re, sys
# The functions of libvqfenc and vqfenc that each run executed.
runs = {}
for path in glob.glob(sys.argv[1] + "/*.out"):
    names, objects, functions, current = set(), {}, {}, ""
    for line in open(path):
        m = re.match(r"(c?ob|c?fn)=\((\d+)\)(?: (.*))?$", line.rstrip("\n"))
        if not m:
            continue
        table = objects if m.group(1).endswith("ob") else functions
        if m.group(3) is not None:
            table[m.group(2)] = m.group(3)
        if m.group(1) == "ob":
            current = objects[m.group(2)]
        elif m.group(1) == "fn" and re.search(r"/(libvqfenc\.so[.0-9]*|vqfenc)$", current):
            names.add(functions[m.group(2)])
    runs[path] = {n for n in names if re.fullmatch(r"[A-Za-z_][A-Za-z0-9_.]*", n)}
# What every run executes first, then what the tuned choices add, then
# what the reference choices add: a run of either set maps the least.
common = set.intersection(*runs.values())
tuned = set().union(*(v for k, v in runs.items() if "reference" not in k)) - common
reference = set().union(*runs.values()) - common - tuned
print("/* Written by scripts/run-order.sh: the functions an encode runs, ahead of")
print("   the rest of the code of libvqfenc and vqfenc (see the script for why). */")
print("SECTIONS\n{\n  .text.run :\n  {")
# Start-up code: the static constructors and main (which the compiler
# puts in .text.startup), and what is not in sections of its own, the C
# runtime's objects and the processor-feature probe of libgcc.
print("    *(.text.startup .text.startup.*)")
print("    *crt*.o(.text .text.*)")
print("    *libgcc.a:cpuinfo.o(.text .text.*)")
for group in (common, tuned, reference):
    for name in sorted(group):
        print("    *(.text.%s)" % name)
print("  }\n}\nINSERT BEFORE .text;")
PY
wc -l cmake/encoder_run_order.ld

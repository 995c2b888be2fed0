#!/usr/bin/env bash
# Installs the build into a scratch prefix, builds the host program against
# it both ways and encodes with each through both encoder interfaces; then
# the installed decoder decodes the files of the first released database
# and those of a second one installed in share/vqf, and refuses the second
# one's once it is gone.
set -euo pipefail
build=$1 source=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
libdir=$(find "$scratch/prefix" -name 'libvqfenc.so' -printf '%h\n' | head -n 1)
PKG_CONFIG_PATH="$libdir/pkgconfig" cmake -S "$source" -B "$scratch/host" \
  -DCMAKE_PREFIX_PATH="$scratch/prefix" -DVQF_LIBDIR="$libdir" >/dev/null
cmake --build "$scratch/host" >/dev/null
for host in host_cmake host_pkgconfig; do
  "$scratch/host/$host" "$scratch/$host.vqf" "$scratch/$host-object.vqf"
  head -c 4 "$scratch/$host.vqf" | grep -q TWIN
  head -c 4 "$scratch/$host-object.vqf" | grep -q TWIN
done
test -f "$libdir/TwinVQ2.cdb"
test -f "$scratch/prefix/share/man/man1/vqfenc.1"

# The files of both encoder interfaces name the first released tables (or
# none); a second database in the data directory serves its own files.
bin=$scratch/prefix/bin
"$bin/vqfdec" -q "$scratch/host_cmake.vqf" "$scratch/first.wav"
"$bin/vqfdec" -q "$scratch/host_cmake-object.vqf" "$scratch/first-object.wav"
mkdir -p "$scratch/prefix/share/vqf"
cp "$build/bootstrap/TwinVQ2.cdb" "$scratch/prefix/share/vqf/second.cdb"
"$bin/vqfenc" -q --copyright us --codebook "$scratch/prefix/share/vqf/second.cdb" "$scratch/first.wav" \
  "$scratch/second.vqf"
"$bin/vqfdec" -q "$scratch/second.vqf" "$scratch/second.wav"
"$bin/vqfinfo" "$scratch/second.vqf" | grep -q "in $scratch/prefix/share/vqf/second.cdb"
rm "$scratch/prefix/share/vqf/second.cdb"
if "$bin/vqfdec" -q "$scratch/second.vqf" "$scratch/refused.wav" 2>"$scratch/refused.txt"; then
  echo "a file of tables no longer installed was decoded" >&2
  exit 1
fi
grep -q "no codebook database at hand holds the tables" "$scratch/refused.txt"
test ! -e "$scratch/refused.wav"

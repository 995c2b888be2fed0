#!/usr/bin/env bash
# Installs the build into a scratch prefix, builds the host program against
# it both ways and encodes with each through both encoder interfaces.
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

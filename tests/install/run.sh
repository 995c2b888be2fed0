#!/usr/bin/env bash
# Installs the build into a scratch prefix and moves it elsewhere (the
# package must not depend on where it was installed); builds the host
# program against it through CMake and pkg-config, shared and static, and
# encodes and decodes with each. A static host looks for the databases
# beside itself (the encoder objects' own, named by the third argument: the
# newest released one or the build's own; TwinVQ2.cdb for the exported
# functions) and names the path it looked at when one is not there.
# Then the installed decoder decodes the files of the first released
# database and those of a second one installed in share/vqf, and refuses
# the second one's once it is gone.
set -euo pipefail
build=$1 source=$2 encoder_db=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cmake --install "$build" --prefix "$scratch/installed" >/dev/null
mv "$scratch/installed" "$scratch/prefix"
libdir=$(find "$scratch/prefix" -name 'libvqfenc.so' -printf '%h\n' | head -n 1)
export PKG_CONFIG_PATH="$libdir/pkgconfig"
for package in vqfenc vqfdec; do
  for flag in -I"$scratch/prefix" -L"$scratch/prefix"; do
    pkg-config --cflags --libs "$package" | tr ' ' '\n' | grep -q -- "^$flag" ||
      { echo "pkg-config $package does not point into the moved prefix: $(pkg-config --cflags --libs $package)"; exit 1; }
  done
done
cmake -S "$source" -B "$scratch/host" -DCMAKE_PREFIX_PATH="$scratch/prefix" -DVQF_LIBDIR="$libdir" >/dev/null
cmake --build "$scratch/host" >/dev/null
# The static libraries through pkg-config, the way a Makefile links them.
cc -o "$scratch/host/host_pkgconfig_static" "$source/host.c" $(pkg-config --cflags vqfenc vqfdec) \
  $(pkg-config --static --libs vqfenc vqfdec | sed 's/-lvqf\(enc\|dec\)/-l:libvqf\1.a/g')
for host in host_cmake_static host_pkgconfig_static; do
  if "$scratch/host/$host" "$scratch/a.vqf" "$scratch/b.vqf" 2>"$scratch/errors"; then
    echo "$host ran without a database beside it"; exit 1
  fi
  grep -q "'$scratch/host/$encoder_db': No such file or directory" "$scratch/errors" ||
    { echo "$host did not name the database it looked for:"; cat "$scratch/errors"; exit 1; }
done
cp "$libdir/TwinVQ2.cdb" "$scratch/host/"
[ -f "$scratch/host/$encoder_db" ] || cp "$scratch/prefix/share/vqf/$encoder_db" "$scratch/host/"
for host in host_cmake host_pkgconfig host_cmake_static host_pkgconfig_static; do
  "$scratch/host/$host" "$scratch/$host.vqf" "$scratch/$host-object.vqf"
  head -c 4 "$scratch/$host.vqf" | grep -q TWIN
  head -c 4 "$scratch/$host-object.vqf" | grep -q TWIN
done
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

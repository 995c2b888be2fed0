#!/usr/bin/env bash
# Installs what the build needs on Debian, then configures and builds the
# project into build/ (Release, with tests and benchmarks).
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(build-essential cmake pkg-config libsndfile1-dev libsoxr-dev libgtest-dev libgmock-dev libbenchmark-dev)
# clang and its runtime libraries: the fuzz targets (scripts/fuzz.sh).
packages+=(clang libclang-rt-14-dev)
# The GStreamer plugin and its tests: the development files, the command-line
# tools (gst-launch-1.0; gst-discoverer-1.0 and gst-play-1.0 in -base-apps),
# and the elements the tests' pipelines use (filesrc, appsink, audioconvert,
# audioresample, wavparse, taginject). Nothing else that reads VQF.
packages+=(libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev gstreamer1.0-tools gstreamer1.0-plugins-base
  gstreamer1.0-plugins-base-apps gstreamer1.0-plugins-good)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get -o DPkg::Lock::Timeout=600 update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=600 install -y -qq "${missing[@]}"
fi

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DVQF_BUILD_TESTS=ON -DVQF_BUILD_BENCH=ON
cmake --build build -j"$(nproc)"

#!/usr/bin/env bash
# Installs what the build needs on Debian, then configures and builds the
# project into build/ (Release, with tests and benchmarks).
set -euo pipefail
cd "$(dirname "$0")/.."

# clang and its runtime libraries: the fuzz targets (scripts/fuzz.sh).
packages=(build-essential cmake pkg-config libsndfile1-dev libsoxr-dev libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev)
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

#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when any is missing.
# With --peers, also the registration programs bench/peers/flow3d_peers.py
# compares flow3d with (not needed by the build or the tests).
set -euo pipefail

packages=(
  cmake make g++ clang libclang-rt-14-dev llvm binutils
  libgtest-dev libgmock-dev libbenchmark-dev
  octave liboctave-dev
  g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64 wine wine64
  # examples: MRI sample data, parallel workers, figures drawn without a display
  python3-nibabel octave-parallel gnuplot-nox fonts-freefont-otf
  # bench/peers: the optical-flow methods flow3d is compared with
  python3-skimage
  # tests: other tools read and apply the NIfTI files and fields the toolbox writes
  plastimatch
  # the series' Slurm job array, tested on a one-node cluster the test starts
  slurm-wlm munge
)
# Data the demos use when it is there: a whole-head T1 and its atlas
# (examples/demo_head.m). Without it that demo says so and the others run.
optional=(mricron-data)
if [ "${1:-}" = --peers ]; then
  # and the whole-head T1 the pairs head-* are made from
  packages+=(python3-dipy elastix mricron-data)
fi

absent() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || echo "$p"
  done
}
mapfile -t missing < <(absent "${packages[@]}")
mapfile -t wanted < <(absent "${optional[@]}")
[ ${#missing[@]} -eq 0 ] && [ ${#wanted[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi
if [ ${#wanted[@]} -gt 0 ]; then
  echo "installing: ${wanted[*]}"
  "${sudo[@]}" apt-get install -y --no-install-recommends "${wanted[@]}" \
    || echo "install-deps: could not install ${wanted[*]}; the demos that need it are skipped"
fi

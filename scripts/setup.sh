#!/usr/bin/env bash
# Everything a fresh Debian 12 machine needs before the project builds:
# Debian packages (apt-get update once, only when something is missing), the
# project's FFmpeg 7.1 build (cached), then the project itself in build/.
# Prints nothing on stdout but the build folder.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
log() { echo "setup: $*" >&2; }

PACKAGES=(cmake ninja-build g++ pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libasound2-dev libsdl2-2.0-0 libsoundtouch1 libjpeg62-turbo-dev
  qt6-base-dev libgl-dev xdg-utils x11-utils
  libgif-dev clang libclang-rt-14-dev
  hyperfine time)
mapfile -t ffdeps < <("$top/scripts/build-ffmpeg.sh" --print-deps)
missing=()
for p in "${PACKAGES[@]}" "${ffdeps[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  log "installing ${missing[*]}"
  $SUDO apt-get -o DPkg::Lock::Timeout=600 update -qq >&2
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}" >&2
fi

prefix=$("$top/scripts/build-ffmpeg.sh")
build=${QUILLON_BUILD_DIR:-$top/build}
cmake -S "$top" -B "$build" -G Ninja -DFFMPEG_PREFIX="$prefix" ${QUILLON_CMAKE_ARGS:-} >&2
cmake --build "$build" -j"$(nproc)" >&2
echo "$build"

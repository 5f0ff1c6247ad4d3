#!/usr/bin/env bash
# Sets up everything (scripts/setup.sh), then runs the project's main job: the
# demo program, VantorDemo, with its window.
# On a machine without a display the same window runs offscreen through one
# RGB-to-GIF conversion of a sample clip made with the project's FFmpeg
# build, driven through its own buttons (the driver, tests/demo/VantorDrive.cpp,
# lives beside the tests), and the log and the path of the GIF are printed.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$("$top/scripts/setup.sh")

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  exec "$build/demo/VantorDemo"
fi

run=$build/run
mkdir -p "$run"
ffmpeg_prefix=$(sed -n 's/^FFMPEG_PREFIX:PATH=//p' "$build/CMakeCache.txt")
clip=$run/sample.mp4
echo "run: no display; making $clip and converting it offscreen through the demo's window" >&2
LD_LIBRARY_PATH="$ffmpeg_prefix/lib" "$ffmpeg_prefix/bin/ffmpeg" -hide_banner -loglevel error -y \
  -f lavfi -i testsrc2=s=320x240:r=10:d=3 -f lavfi -i sine=d=3 \
  -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest "$clip"
# The GIF of an earlier run would push this one to a new name.
rm -f "$run"/sample_\(new*\).gif
QT_QPA_PLATFORM=offscreen exec "$build/tests/demo/vantor_drive" "$clip"

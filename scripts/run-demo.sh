#!/usr/bin/env bash
# Runs the demo program of a build folder: its window on the display, or,
# without a display that answers, the same window offscreen through one
# RGB-to-GIF conversion of a sample clip made with the project's FFmpeg build,
# driven through its own buttons (tests/demo/VantorDrive.cpp), printing the
# log and the path of the GIF. scripts/run.sh calls it after the set-up.
#   scripts/run-demo.sh BUILD_FOLDER
set -euo pipefail
build=$1

# The window opens on the X display (a Wayland session provides one too).
# Qt ends the program at once when that display does not answer, so it is
# asked first.
if [ -z "${DISPLAY:-}" ]; then
  why="no display (DISPLAY is not set)"
elif ! timeout 10 xdpyinfo >/dev/null 2>&1; then
  why="the display \"$DISPLAY\" does not answer"
else
  exec "$build/demo/VantorDemo"
fi

run=$build/run
mkdir -p "$run"
ffmpeg_prefix=$(sed -n 's/^FFMPEG_PREFIX:PATH=//p' "$build/CMakeCache.txt")
clip=$run/sample.mp4
echo "run: $why; making $clip and converting it offscreen through the demo's window" >&2
LD_LIBRARY_PATH="$ffmpeg_prefix/lib" "$ffmpeg_prefix/bin/ffmpeg" -hide_banner -loglevel error -y \
  -f lavfi -i testsrc2=s=320x240:r=10:d=3 -f lavfi -i sine=d=3 \
  -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest "$clip"
# The GIF of an earlier run would push this one to a new name.
rm -f "$run"/sample_\(new*\).gif
QT_QPA_PLATFORM=offscreen exec "$build/tests/demo/vantor_drive" "$clip"

#!/usr/bin/env bash
# The demo's resident size over many conversions in one process: its window,
# offscreen and driven through its own buttons (bench/demo_memory.cpp),
# converts a 3 s 320x240 clip (testsrc2 + sine, H.264 + AAC, made here with
# the FFmpeg build's ffmpeg) again and again, and the resident size is read
# after the 10th and the 50th conversion. The target: less than 15 % growth
# between the two.
#
#   bench/demo-memory.sh [build-dir]      (default: build)
#
# Environment: KINDS (the output kinds the conversions cycle through, one
# letter each: R = RGB with the GIF box, H = H264, J = JPG, Y = YUV; several
# sequences separated by blanks are measured one after the other; default
# "RH H R"), COUNT (conversions per process, default 50, at least 50), RUNS
# (processes per sequence, default 3).
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
KINDS=${KINDS:-RH H R}
COUNT=${COUNT:-50}
RUNS=${RUNS:-3}

die() { echo "demo-memory: $*" >&2; exit 1; }
[ "$COUNT" -ge 50 ] || die "COUNT must be at least 50"
prefix=$(sed -n 's/^FFMPEG_PREFIX:PATH=//p' "$build/CMakeCache.txt")
[ -x "$prefix/bin/ffmpeg" ] || die "no ffmpeg tool under the build's FFMPEG_PREFIX ($prefix)"
driver=$build/bench/demo_memory
[ -x "$driver" ] || die "$driver is not built (cmake --build $build --target demo_memory)"

work=$(mktemp -d "${TMPDIR:-/tmp}/quillon-demo-memory.XXXXXX")
trap 'rm -rf "$work"' EXIT
LD_LIBRARY_PATH="$prefix/lib" "$prefix/bin/ffmpeg" -hide_banner -loglevel error -y \
  -f lavfi -i testsrc2=s=320x240:r=10:d=3 -f lavfi -i sine=d=3 \
  -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest "$work/clip.mp4"

report=(10 50)
[ "$COUNT" -gt 50 ] && report+=("$COUNT")
for kinds in $KINDS; do
  for run in $(seq "$RUNS"); do
    out=$(QT_QPA_PLATFORM=offscreen "$driver" "$work/clip.mp4" "$COUNT" "$kinds" "${report[@]}" 2>/dev/null) ||
      die "the driver failed ($kinds, run $run)"
    awk -v kinds="$kinds" -v run="$run" '
      { mb[$2 + 0] = $3; threads = $6 }
      END {
        line = sprintf("%-4s run %d:", kinds, run)
        for (n in mb) if (n + 0 > 50) extra = sprintf(", after %d %.1f MB", n, mb[n])
        printf "%s after 10 %.1f MB, after 50 %.1f MB (%+.1f %%)%s, %d threads\n",
               line, mb[10], mb[50], (mb[50] / mb[10] - 1) * 100, extra, threads
      }' <<<"$out"
  done
done

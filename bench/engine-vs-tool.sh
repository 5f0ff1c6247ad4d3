#!/usr/bin/env bash
# The engine against FFmpeg's own ffmpeg tool, side by side in one hyperfine
# run per case, on a 20 s 1280x720 clip (testsrc2 + sine, H.264 + AAC) made
# here with the tool. The engine runs through quillon-run; the tool is the
# one of the FFmpeg build the engine loads, so both use the same libraries,
# and both get the same command line.
#
#   bench/engine-vs-tool.sh [build-dir]      (default: build)
#
# Environment: RUNS (hyperfine runs per command, default 5), WARMUP (default
# 1), RSS_RUNS (runs per side for peak memory, default 3), KEEP=1 keeps the
# work folder, CASES (space-separated subset of: encode scale copy gif pipe
# rawpipe copies4 rss), PAIRS (when set, the single-command cases are measured as
# that many interleaved pairs instead of with hyperfine, see below).
#
# hyperfine runs all of one command, then all of the other, so a machine
# whose speed drifts during the run (other work, frequency, the page
# cache) moves one side's figure more than the other's. Where a ratio is
# close to 1.00 that drift is bigger than the difference being measured;
# PAIRS=N runs engine and tool alternately (which goes first alternates
# too) and gives the ratio of the means with the spread of the pairs'
# own ratios. Wall times in pairs come from the shell's microsecond clock,
# so the short copy case can be paired as well.
#
# Prints engine/tool ratios and the targets: wall time <= 1.00x, four tasks
# in one process against four tool processes (throughput, tool/engine time)
# >= 1.00x, peak RSS <= 1.10x.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
RUNS=${RUNS:-5}
WARMUP=${WARMUP:-1}
RSS_RUNS=${RSS_RUNS:-3}
CASES=${CASES:-encode scale copy gif pipe rawpipe copies4 rss}

die() { echo "engine-vs-tool: $*" >&2; exit 1; }
command -v hyperfine >/dev/null || die "hyperfine is not installed (scripts/setup.sh installs it)"
[ -x /usr/bin/time ] || die "/usr/bin/time is not installed (Debian package time)"

prefix=$(sed -n 's/^FFMPEG_PREFIX:PATH=//p' "$build/CMakeCache.txt")
[ -x "$prefix/bin/ffmpeg" ] || die "no ffmpeg tool under the build's FFMPEG_PREFIX ($prefix)"
run=$build/tests/parity/quillon-run
[ -x "$run" ] || die "$run is not built (cmake --build $build --target quillon-run)"

export LD_LIBRARY_PATH=$prefix/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
export QUILLON_FFMPEG_LIB=$prefix/lib
tool="$prefix/bin/ffmpeg -nostdin"
engine="$run --"

work=$(mktemp -d "${TMPDIR:-/tmp}/quillon-bench.XXXXXX")
if [ "${KEEP:-0}" = 1 ]; then
  echo "work folder: $work" >&2
else
  trap 'rm -rf "$work"' EXIT
fi
cd "$work"

echo "making the clip ..." >&2
$tool -hide_banner -loglevel error -y \
  -f lavfi -i testsrc2=size=1280x720:rate=30:duration=20 \
  -f lavfi -i sine=frequency=440:sample_rate=48000:duration=20 \
  -c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac -shortest clip.mp4
$tool -hide_banner -loglevel error -y -i clip.mp4 -c copy clip.ts

# The command lines, without the program (the four copies write nothing).
declare -A ARGS=(
  [encode]="-y -i clip.mp4 -c:v libx264 -preset veryfast -c:a aac enc.mp4"
  [scale]="-y -i clip.mp4 -vf scale=320:240 -pix_fmt bgr24 -f null -"
  [copy]="-y -i clip.mp4 -c copy copy.mkv"
  [gif]="-y -i clip.mp4 gif.gif"
  [pipe]="-y -i pipe: -c copy -f mpegts pipe:1"
  [rawpipe]="-y -i clip.mp4 -f rawvideo pipe:1"
  [copies4]="-y -i clip.mp4 -vf scale=320:240 -pix_fmt bgr24 -f null -"
)
declare -A LABEL=(
  [encode]="(a) x264 encode"
  [scale]="(b) decode + scale to 320x240 bgr24, -f null"
  [copy]="(c) -c copy remux to mkv"
  [gif]="(d) the clip to GIF"
  [pipe]="(g) a pipe in, -c copy, a pipe out"
  [rawpipe]="(h) the clip decoded to -f rawvideo pipe:1"
  [copies4]="(e) 4 tasks: one engine process against 4 tool processes"
)

summary=()

# The whole command of one side for a case: the pipe case reads the clip
# from a pipe and writes to one, the rawpipe case writes its ~830 MB of
# pictures to one (shell pipelines); the others run as they are.
side_cmd() { # program name -> command
  if [ "$2" = pipe ]; then
    echo "bash -c 'cat clip.ts | $1 ${ARGS[$2]} | cat >/dev/null'"
  elif [ "$2" = rawpipe ]; then
    echo "bash -c '$1 ${ARGS[$2]} | cat >/dev/null'"
  else
    echo "$1 ${ARGS[$2]}"
  fi
}
verdict() { # ratio limit le|ge -> "ok" / "MISSED"
  awk -v r="$1" -v l="$2" -v op="$3" 'BEGIN { ok = (op == "le") ? (r <= l) : (r >= l); print ok ? "ok" : "MISSED" }'
}

# hyperfine's CSV (command,mean,stddev,median,user,system,min,max), engine
# first: engine/tool of the median, mean and min wall time and of the mean
# CPU time (user + system).
ratios_of() {
  awk -F, 'NR == 2 { for (i = 2; i <= NF; i++) e[i] = $i }
           NR == 3 { printf "%.3f %.3f %.3f %.3f\n", e[4] / $4, e[2] / $2, e[7] / $7, (e[5] + e[6]) / ($5 + $6) }' "$1"
}

time_case() {
  local name=$1 e t
  local args=${ARGS[$name]}
  if [ "$name" = copies4 ]; then
    e="$run -copies 4 -- $args"
    t="bash -c 'for n in 1 2 3 4; do $tool $args & done; wait'"
  else
    e=$(side_cmd "$engine" "$name")
    t=$(side_cmd "$tool" "$name")
  fi
  echo "== ${LABEL[$name]}" >&2
  hyperfine -N --runs "$RUNS" --warmup "$WARMUP" --export-csv "$name.csv" \
    -n engine "$e" -n tool "$t" >&2 || die "hyperfine failed on $name"
  local median mean min cpu
  read -r median mean min cpu < <(ratios_of "$name.csv")
  if [ "$name" = copies4 ]; then
    # Throughput: the tool's time over the engine's.
    local thr
    thr=$(awk -v m="$median" 'BEGIN { printf "%.3f", 1 / m }')
    summary+=("$(printf '%-50s throughput %5sx  target >= 1.00x  %-6s (time: median %sx, mean %sx, min %sx; cpu %sx)' \
      "${LABEL[$name]}" "$thr" "$(verdict "$thr" 1.00 ge)" "$median" "$mean" "$min" "$cpu")")
  else
    summary+=("$(printf '%-50s wall       %5sx  target <= 1.00x  %-6s (median; mean %sx, min %sx; cpu %sx)' \
      "${LABEL[$name]}" "$median" "$(verdict "$median" 1.00 le)" "$mean" "$min" "$cpu")")
  fi
}

# N interleaved pairs, timed with /usr/bin/time: the ratio of the mean wall
# and CPU times, and the mean of the pairs' wall ratios with its standard
# error.
paired_case() {
  local name=$1 i first
  echo "== ${LABEL[$name]} ($PAIRS interleaved pairs)" >&2
  : >"$name.pairs"
  for ((i = 0; i < PAIRS; i++)); do
    for first in $((i % 2)) $((1 - i % 2)); do
      # Wall time from the shell's microsecond clock (time's own is in
      # steps of 10 ms, as coarse as the whole copy case); CPU from time.
      local side=e cmd=$engine
      [ "$first" = 1 ] && side=t cmd=$tool
      local t0=${EPOCHREALTIME//[!0-9]/}
      # shellcheck disable=SC2086
      eval "/usr/bin/time -f '%U %S' -o $side.cpu $(side_cmd "$cmd" "$name")" >/dev/null 2>&1 || die "$cmd failed on $name"
      local t1=${EPOCHREALTIME//[!0-9]/}
      echo "$(awk -v us=$((t1 - t0)) 'BEGIN { printf "%.4f", us / 1e6 }') $(tail -n 1 $side.cpu)" >$side.time
    done
    echo "$(cat e.time) $(cat t.time)" | tee -a "$name.pairs" >&2
  done
  local wall cpu pair se
  read -r wall cpu pair se < <(awk '
    { ew += $1; ec += $2 + $3; tw += $4; tc += $5 + $6; r[NR] = $1 / $4; s += r[NR] }
    END { m = s / NR; for (i = 1; i <= NR; i++) v += (r[i] - m) ^ 2
          printf "%.3f %.3f %.3f %.3f\n", ew / tw, ec / tc, m, (NR > 1) ? sqrt(v / (NR - 1) / NR) : 0 }' "$name.pairs")
  summary+=("$(printf '%-50s wall       %5sx  target <= 1.00x  %-6s (%s pairs: mean of ratios %sx +- %s; cpu %sx)' \
    "${LABEL[$name]}" "$wall" "$(verdict "$wall" 1.00 le)" "$PAIRS" "$pair" "$se" "$cpu")")
}

peak_rss() { # command... -> median peak RSS in KiB over RSS_RUNS runs
  local i out=()
  for ((i = 0; i < RSS_RUNS; i++)); do
    /usr/bin/time -f %M -o rss.txt "$@" >/dev/null 2>&1 || die "failed: $*"
    out+=("$(tail -n 1 rss.txt)")
  done
  printf '%s\n' "${out[@]}" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

rss_cases() {
  local name e t r
  for name in scale encode copy gif; do
    # shellcheck disable=SC2086
    e=$(peak_rss $engine ${ARGS[$name]})
    # shellcheck disable=SC2086
    t=$(peak_rss $tool ${ARGS[$name]})
    r=$(awk -v e="$e" -v t="$t" 'BEGIN { printf "%.3f", e / t }')
    summary+=("$(printf '%-50s peak RSS   %5sx  target <= 1.10x  %-6s (%s KiB / %s KiB)' \
      "(f) ${LABEL[$name]#(?) }" "$r" "$(verdict "$r" 1.10 le)" "$e" "$t")")
  done
}

for c in $CASES; do
  case $c in
    rss) rss_cases ;;
    encode | scale | copy | gif | pipe | rawpipe) if [ -n "${PAIRS:-}" ]; then paired_case "$c"; else time_case "$c"; fi ;;
    copies4) time_case "$c" ;;
    *) die "unknown case $c" ;;
  esac
done

echo
echo "engine / tool ($(nproc) cores, ${PAIRS:+$PAIRS interleaved pairs or }$RUNS hyperfine runs each)"
printf '%s\n' "${summary[@]}"

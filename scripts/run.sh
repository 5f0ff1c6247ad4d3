#!/usr/bin/env bash
# Sets up everything (scripts/setup.sh) and runs the project's main job.
# Until the demo program exists, the most complete thing that runs is a
# program built against the installed libquillon.so: the library is installed
# into build/run/install, the program (tests/consumer/app) is built there
# through the CMake package, and it runs and tells what it did.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$("$top/scripts/setup.sh")
run=$build/run
mkdir -p "$run"

# Runs a set-up step quietly; its output is shown only when it fails.
quiet() {
  if ! "$@" >"$run/step.log" 2>&1; then
    cat "$run/step.log" >&2
    echo "run: failed: $*" >&2
    exit 1
  fi
}

ffmpeg_prefix=$(sed -n 's/^FFMPEG_PREFIX:PATH=//p' "$build/CMakeCache.txt")
echo "run: installing libquillon.so into $run/install and building a program against it" >&2
quiet cmake --install "$build" --prefix "$run/install" --component Unspecified
quiet env --unset=CMAKE_PREFIX_PATH cmake -S "$top/tests/consumer/app" -B "$run/app" -G Ninja \
  -DCMAKE_PREFIX_PATH="$run/install" -DCMAKE_CXX_COMPILER="$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")"
quiet cmake --build "$run/app"
rm -f "$run/step.log"
exec "$run/app/quillon-consumer" "$ffmpeg_prefix/lib" "$run/consumer.log"

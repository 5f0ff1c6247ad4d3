#!/usr/bin/env bash
# Sets up everything (scripts/setup.sh), then runs the project's main job: the
# demo program, VantorDemo, with its window (scripts/run-demo.sh). On a
# machine without a display that answers, the same window runs offscreen
# through one RGB-to-GIF conversion of a sample clip, and the log and the
# path of the GIF are printed.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$("$top/scripts/setup.sh")
exec "$top/scripts/run-demo.sh" "$build"

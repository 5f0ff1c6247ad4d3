#!/usr/bin/env bash
# Sets up everything (scripts/setup.sh) and runs the project's main job.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$("$top/scripts/setup.sh")
cd "$build"
# Until the demo program exists, the most complete thing that runs is a
# program built against the installed libquillon.so.
exec ctest --output-on-failure -R '^Consumer\.'

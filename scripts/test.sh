#!/usr/bin/env bash
# Sets up everything (scripts/setup.sh), builds, and runs every test with ctest.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$("$top/scripts/setup.sh")
cd "$build"
ctest --output-on-failure -j"$(nproc)" --timeout 600

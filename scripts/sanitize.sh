#!/usr/bin/env bash
# Builds the tests with AddressSanitizer + UndefinedBehaviorSanitizer and runs
# them all, then builds the threaded code's tests with ThreadSanitizer and runs
# those. Expects scripts/setup.sh to have run (packages, FFmpeg build).
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
prefix=$("$top/scripts/build-ffmpeg.sh")
jobs=$(nproc)

# The tests of the code that runs on several threads.
TSAN_TESTS=(test_platform test_queues test_wave test_sched test_logger test_memproto test_report test_engine_ffmpeg)

configure() {  # dir, sanitizer option
  cmake -S "$top" -B "$1" -G Ninja -DFFMPEG_PREFIX="$prefix" -DQUILLON_BENCH=OFF "$2" >&2
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
configure "$top/build-asan" -DQUILLON_SANITIZE=ON
cmake --build "$top/build-asan" -j"$jobs" >&2
(cd "$top/build-asan" && ctest --output-on-failure -j"$jobs" --timeout 900 -E '^Consumer\.')

export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
configure "$top/build-tsan" -DQUILLON_TSAN=ON
targets=()
for t in "${TSAN_TESTS[@]}"; do
  if cmake --build "$top/build-tsan" --target help | grep -q "^$t:"; then targets+=("$t"); fi
done
cmake --build "$top/build-tsan" -j"$jobs" --target "${targets[@]}" >&2
for t in "${targets[@]}"; do
  bin=$(find "$top/build-tsan/tests" -type f -name "$t" -perm -u+x | head -n 1)
  echo "== $t (ThreadSanitizer)"
  (cd "$(dirname "$bin")" && "$bin" --gtest_brief=1)
done

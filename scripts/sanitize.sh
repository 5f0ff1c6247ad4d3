#!/usr/bin/env bash
# Builds the tests with AddressSanitizer + UndefinedBehaviorSanitizer and runs
# them all, then builds them with ThreadSanitizer and runs every test program
# there. Nearly every test program starts threads of the code under test (the
# log thread, the wave player's refill thread, painters, the main-thread
# queue's posters, thread queues, the scheduler's tasks, ...); the few that
# do not are cheap and test code that threads call, so all of them run and no
# list can fall behind the tests. Expects scripts/setup.sh to have run
# (packages, FFmpeg build). Builds in build-asan/ and build-tsan/ with
# QUILLON_JOBS parallel jobs (the number of processors by default).
#   scripts/sanitize.sh [asan|tsan]    (both by default)
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
prefix=$("$top/scripts/build-ffmpeg.sh")
jobs=${QUILLON_JOBS:-$(nproc)}
what=${1:-all}

configure() {  # dir, sanitizer option
  cmake -S "$top" -B "$1" -G Ninja -DFFMPEG_PREFIX="$prefix" -DQUILLON_BENCH=OFF "$2" >&2
}

# The end-to-end stress test runs its full length here (a shorter one in
# the ordinary test run).
export QUILLON_E2E_CYCLES=${QUILLON_E2E_CYCLES:-200}

status=0

if [ "$what" = all ] || [ "$what" = asan ]; then
  # intercept_tls_get_addr=0: GCC 12's run-time misreads a dynamic TLS block
  # that starts 16 bytes into a page (libavformat's, in a thread still alive
  # at exit) and hands the leak check a bogus range, whose scan then kills
  # its tracer ("Tracer caught signal 11"); not a leak of ours.
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:intercept_tls_get_addr=0
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  configure "$top/build-asan" -DQUILLON_SANITIZE=ON
  cmake --build "$top/build-asan" -j"$jobs" >&2
  # The consumer tests install the library and build a plain program
  # against it, which the sanitizer run-time does not fit.
  (cd "$top/build-asan" && ctest --output-on-failure -j"$jobs" --timeout 900 -E '^Consumer\.') || status=1
fi

if [ "$what" = all ] || [ "$what" = tsan ]; then
  # Each test program runs whole in one process, so that threads left behind
  # by one test meet the next test as they would in an application.
  export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$top/scripts/tsan.supp
  tsan=$top/build-tsan
  configure "$tsan" -DQUILLON_TSAN=ON
  cmake --build "$tsan" -j"$jobs" >&2
  logs=$tsan/tsan-logs
  rm -rf "$logs" && mkdir -p "$logs"
  mapfile -t programs < <(find "$tsan/tests" -type f -name 'test_*' -perm -u+x | sort)
  run_one() {  # program
    local name rc
    name=$(basename "$1")
    rc=0
    (cd "$(dirname "$1")" && timeout 3600 "$1" --gtest_brief=1) >"$logs/$name.log" 2>&1 || rc=$?
    echo "$rc" >"$logs/$name.rc"
  }
  running=0
  for p in "${programs[@]}"; do
    run_one "$p" &
    running=$((running + 1))
    if [ "$running" -ge "$jobs" ]; then wait -n || true; running=$((running - 1)); fi
  done
  wait
  for p in "${programs[@]}"; do
    name=$(basename "$p")
    rc=$(cat "$logs/$name.rc")
    if [ "$rc" -eq 0 ]; then
      echo "== $name (ThreadSanitizer): passed"
    else
      echo "== $name (ThreadSanitizer): FAILED ($rc), log $logs/$name.log"
      cat "$logs/$name.log"
      status=1
    fi
  done
fi
exit "$status"

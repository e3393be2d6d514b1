#!/usr/bin/env bash
# The test command: installs what is missing, builds everything (tests and
# benchmarks) and runs every test against throwaway MariaDB and Redis servers.
#
#   BUILD_DIR            build folder (default: build)
#   TILLWORK_SANITIZE    empty, address (with undefined and leak checks) or thread
#   TILLWORK_TEST_TIMEOUT  seconds per test (default 600, 1200 under a sanitizer)
#   extra arguments      passed to ctest (e.g. -R Logs)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

"$root/scripts/install.sh"

build=${BUILD_DIR:-$root/build}
jobs=$(nproc)
cmake -S "$root" -B "$build" -G Ninja -DTILLWORK_WERROR=ON -DTILLWORK_STRICT_SOURCES=ON \
  -DTILLWORK_SANITIZE="${TILLWORK_SANITIZE:-}"
cmake --build "$build" -j "$jobs"

# Sanitizer reports fail the test that made them. Suppressions name exactly
# what they cover and say why (scripts/*.supp).
export ASAN_OPTIONS="${ASAN_OPTIONS:-} detect_leaks=1"
export LSAN_OPTIONS="${LSAN_OPTIONS:-} suppressions=$root/scripts/lsan.supp print_suppressions=0"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-} print_stacktrace=1 halt_on_error=1"
export TSAN_OPTIONS="${TSAN_OPTIONS:-} suppressions=$root/scripts/tsan.supp second_deadlock_stack=1"

timeout=${TILLWORK_TEST_TIMEOUT:-600}
if [ -n "${TILLWORK_SANITIZE:-}" ]; then
  timeout=${TILLWORK_TEST_TIMEOUT:-1200}
fi

exec "$root/scripts/with-servers.sh" \
  ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout "$timeout" "$@"

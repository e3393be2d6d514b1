#!/usr/bin/env bash
# The test command: installs what is missing, builds everything (tests and
# benchmarks) and runs every test against throwaway MariaDB and Redis servers.
#
#   BUILD_DIR            build folder (default: build)
#   TILLWORK_SANITIZE    empty, address or thread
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

# libstdc++'s atomic shared_ptr is lock-based in a way ThreadSanitizer misreads.
export TSAN_OPTIONS="${TSAN_OPTIONS:-} suppressions=$root/scripts/tsan.supp"

exec "$root/scripts/with-servers.sh" \
  ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 600 "$@"

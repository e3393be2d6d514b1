#!/usr/bin/env bash
# Places one order with the tillwork that scripts/run.sh runs (start that
# first, in another terminal): an RPC call through the stack's naming server for
# the demo app's billing point "gold_60". Prints the reply, waits for the
# payment and delivery to the stack's game server, and prints the order's final
# status from MariaDB. Exits 0 when the order ends delivered.
#
#   scripts/test-order.sh            test mode (scripts/run.sh): the service pays itself
#   scripts/test-order.sh --verify   test mode off (scripts/run.sh --verify): the
#                                    WeChat Pay stand-in sends its signed payment
#                                    notice to the callback route
#
#   BUILD_DIR   the build folder scripts/run.sh uses (default: build)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=${BUILD_DIR:-$root/build}
env_file=$build/run/stack.env
bin=$build/cmd/testorder/tillwork-testorder

if [ ! -e "$env_file" ]; then
  echo "test-order.sh: $env_file not found; start scripts/run.sh first" >&2
  exit 1
fi
if [ ! -x "$bin" ]; then
  cmake --build "$build" --target tillwork-testorder >/dev/null
fi

# shellcheck disable=SC1090
source "$env_file"
case "${1:-}" in
  "") exec "$bin" ;;
  --verify) exec "$bin" --verify ;;
  *) echo "usage: $0 [--verify]" >&2; exit 2 ;;
esac

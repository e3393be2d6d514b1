#!/usr/bin/env bash
# Runs a command with a throwaway MariaDB and Redis on free loopback ports, their
# addresses in the environment, and stops both servers whatever happened.
# Exits with the command's status.
#
#   TILLWORK_TEST_MYSQL_HOST / _PORT / _USER / _PASSWORD   the test MariaDB
#   TILLWORK_TEST_REDIS_ADDR                              host:port of the test Redis
#   TILLWORK_TEST_REDIS_SERVER                            redis-server, for tests that start their own
set -euo pipefail

if [ $# -eq 0 ]; then
  echo "usage: $0 command [args...]" >&2
  exit 2
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/tillwork-servers.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# shellcheck source=scripts/lib-servers.sh
source "$(dirname "$0")/lib-servers.sh"

start_mariadb
start_redis

export TILLWORK_TEST_MYSQL_HOST=127.0.0.1
export TILLWORK_TEST_MYSQL_PORT=$mysql_port
export TILLWORK_TEST_MYSQL_USER=tillwork
export TILLWORK_TEST_MYSQL_PASSWORD=$mysql_password
export TILLWORK_TEST_REDIS_ADDR=127.0.0.1:$redis_port
export TILLWORK_TEST_REDIS_SERVER=$(command -v redis-server)
# The MongoDB driver keeps counters in /dev/shm/mongoc-<pid>, set up when the
# library loads; a file left by a killed test process under a pid used again
# makes a later process warn on standard error, which tests read.
export MONGOC_DISABLE_SHM=1

set +e
"$@"
status=$?
set -e
exit $status

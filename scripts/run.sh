#!/usr/bin/env bash
# Runs tillwork against a local stack on loopback: installs what is missing,
# builds, starts a throwaway MariaDB (schema and demo rows loaded) and Redis,
# starts tillwork-stack (configuration centre, naming server, MongoDB, game
# server, WeChat Pay) and then tillwork in the foreground. Ctrl-C stops
# tillwork in order, then the stack and the servers. All data is thrown away.
#
#   scripts/run.sh               the whole service, in test mode (it pays its own orders)
#   scripts/run.sh --verify      the whole service with test mode off: an order is
#                                paid by the WeChat Pay stand-in's signed notice
#                                (scripts/test-order.sh --verify sends it)
#   scripts/run.sh --stack-only  everything but tillwork; prints how to start it
#                                (--stack-only --verify: the same with test mode off)
#
#   BUILD_DIR            build folder (default: build)
#   TILLWORK_REPAIR_KEY  the maintenance key of the repair route, when wanted
#   TILLWORK_STACK_LOG_DIR  service log files in this folder (relative: to build/run)
#                           instead of standard output
#
# While it runs, build/run/stack.env holds the stack's addresses as export lines
# (also the MariaDB address, user and database: TILLWORK_STACK_MYSQL_ADDR,
# TILLWORK_STACK_MYSQL_USER, TILLWORK_STACK_MYSQL_DATABASE).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

stack_only=0
stack_flags=()
for arg in "$@"; do
  case "$arg" in
    --stack-only) stack_only=1 ;;
    --verify) stack_flags+=(--verify) ;;
    *) echo "usage: $0 [--stack-only] [--verify]" >&2; exit 2 ;;
  esac
done

"$root/scripts/install.sh"

build=${BUILD_DIR:-$root/build}
targets=(tillwork-stack tillwork-testorder)
[ "$stack_only" -eq 1 ] || targets+=(tillwork)
cmake -S "$root" -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"
stack_bin=$build/testing/stack/tillwork-stack
service_bin=$build/cmd/tillwork/tillwork

tmp=$(mktemp -d "${TMPDIR:-/tmp}/tillwork-run.XXXXXX")
pids=()
stack_pid=
service_pid=
stopping=0

# The stack goes first (the service deregisters from its naming server while
# stopping), then the servers.
cleanup() {
  if [ -n "$service_pid" ] && kill -0 "$service_pid" 2>/dev/null; then
    kill -KILL "$service_pid" 2>/dev/null || true
  fi
  if [ -n "$stack_pid" ]; then
    kill -TERM "$stack_pid" 2>/dev/null || true
    wait "$stack_pid" 2>/dev/null || true
  fi
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$tmp"
  [ -z "${env_file:-}" ] || rm -f "$env_file"
}
trap cleanup EXIT

# Ctrl-C reaches only this script (everything else runs in sessions of its
# own): the first stops tillwork in order, a second one kills it.
on_signal() {
  if [ -z "$service_pid" ]; then
    exit 130
  elif [ "$stopping" -eq 0 ]; then
    stopping=1
    echo "run.sh: stopping tillwork" >&2
    kill -INT "$service_pid" 2>/dev/null || true
  else
    echo "run.sh: killing tillwork" >&2
    kill -KILL "$service_pid" 2>/dev/null || true
  fi
}
trap on_signal INT TERM

server_launch=(setsid)
# shellcheck source=scripts/lib-servers.sh
source "$root/scripts/lib-servers.sh"

echo "run.sh: starting MariaDB and Redis"
start_mariadb
start_redis
sql=(mariadb --no-defaults --socket="$tmp/mysql/sock" -uroot)
"${sql[@]}" -e "CREATE DATABASE tillwork CHARACTER SET utf8mb4"
"${sql[@]}" tillwork <"$root/internal/dao/schema.sql"

# The demo WeChat channel's merchant key, made for this run: stored in its
# channel row and checked by the stand-in merchant API.
app_key=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')

# The stack's environment lines; scripts that call the running service
# (scripts/test-order.sh) read them from this file while it runs.
workdir=$build/run
mkdir -p "$workdir"
env_file=$workdir/stack.env
rm -f "$env_file"

echo "run.sh: starting the stack"
TILLWORK_STACK_MYSQL_PASSWORD=$mysql_password TILLWORK_STACK_WECHAT_APP_KEY=$app_key \
  setsid "$stack_bin" --mysql-host 127.0.0.1 --mysql-port "$mysql_port" --mysql-user tillwork \
  --mysql-database tillwork --redis-addr "127.0.0.1:$redis_port" --env-file "$env_file" \
  ${stack_flags[@]+"${stack_flags[@]}"} >"$tmp/stack.out" 2>&1 &
stack_pid=$!
tail -n +1 -f "$tmp/stack.out" --pid "$stack_pid" 2>/dev/null &
for _ in $(seq 1 300); do
  [ -e "$env_file" ] && break
  if ! kill -0 "$stack_pid" 2>/dev/null; then
    echo "run.sh: tillwork-stack exited before it was ready" >&2
    exit 1
  fi
  sleep 0.2
done
[ -e "$env_file" ] || { echo "run.sh: tillwork-stack did not start" >&2; exit 1; }
# shellcheck disable=SC1090
source "$env_file"

# The demo rows: the app notifies the stack's game server.
{
  printf "SET @notify_url = '%s';\nSET @app_key = '%s';\n" "$TILLWORK_STACK_GAME_URL" "$app_key"
  cat "$root/scripts/demo.sql"
} | "${sql[@]}" tillwork

if [ "$stack_only" -eq 1 ]; then
  cat <<EOF
run.sh: the stack is up. Start tillwork in another shell with:
  (source $env_file && cd $workdir && $service_bin)
run.sh: Ctrl-C here takes the stack down.
EOF
  while kill -0 "$stack_pid" 2>/dev/null; do
    wait "$stack_pid" 2>/dev/null || true
  done
  echo "run.sh: tillwork-stack stopped" >&2
  exit 1
fi

echo "run.sh: starting tillwork in $workdir"
(cd "$workdir" && exec setsid "$service_bin") &
service_pid=$!
status=0
while :; do
  if wait "$service_pid"; then status=0; else status=$?; fi
  kill -0 "$service_pid" 2>/dev/null || break
done
service_pid=
exit "$status"

# shellcheck shell=bash
# Starting throwaway MariaDB and Redis servers on free loopback ports; sourced by
# with-servers.sh and run.sh. The caller sets:
#   tmp             a folder of its own (data and logs go below it)
#   pids            an array; each server started is added to it
#   server_launch   optional array prefixed to each server's command (e.g. setsid)
# and stops the servers in `pids` when done.

free_port() {
  local port
  for _ in $(seq 1 200); do
    port=$(( (RANDOM << 1 | RANDOM & 1) % 30000 + 20000 ))
    if ! ss -Htln "sport = :$port" | grep -q .; then
      echo "$port"
      return 0
    fi
  done
  echo "no free port found" >&2
  return 1
}

# wait_for NAME CHECK...: until CHECK succeeds; fails when the server started
# last ($!) has died or after a minute.
wait_for() {
  local what=$1; shift
  local pid=$!
  for _ in $(seq 1 300); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "$what exited before answering" >&2
      return 1
    fi
    sleep 0.2
  done
  echo "$what did not start" >&2
  return 1
}

PATH="$PATH:/usr/sbin:/sbin"
user=$(id -un)

# start_mariadb: a MariaDB with the user 'tillwork' (all privileges, a random
# password) over TCP and root over the socket $tmp/mysql/sock (a new port when
# the chosen one was taken meanwhile). Sets mysql_port and mysql_password.
start_mariadb() {
  mkdir -p "$tmp/mysql"
  # A temporary folder of its own: concurrent runs must not share temp tables.
  mkdir -p "$tmp/mysql/tmp"
  mariadb-install-db --no-defaults --datadir="$tmp/mysql/data" --user="$user" \
    --tmpdir="$tmp/mysql/tmp" --auth-root-authentication-method=socket --skip-test-db >"$tmp/mysql/install.log" 2>&1 \
    || { cat "$tmp/mysql/install.log" >&2; exit 1; }
  for attempt in 1 2 3 4 5; do
    mysql_port=$(free_port)
    ${server_launch[@]+"${server_launch[@]}"} mariadbd --no-defaults --datadir="$tmp/mysql/data" --user="$user" \
      --socket="$tmp/mysql/sock" --port="$mysql_port" --bind-address=127.0.0.1 \
      --tmpdir="$tmp/mysql/tmp" --skip-name-resolve --innodb-buffer-pool-size=64M --innodb-log-file-size=16M \
      --max-connections=1000 --log-error="$tmp/mysql/error.log" >>"$tmp/mysql/error.log" 2>&1 &
    mysql_pid=$!
    if wait_for MariaDB mariadb-admin --no-defaults --socket="$tmp/mysql/sock" -uroot ping; then
      pids+=("$mysql_pid")
      break
    fi
    kill "$mysql_pid" 2>/dev/null || true
    wait "$mysql_pid" 2>/dev/null || true
    if [ "$attempt" -eq 5 ]; then cat "$tmp/mysql/error.log" >&2; exit 1; fi
  done
  mysql_password="t$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')"
  mariadb --no-defaults --socket="$tmp/mysql/sock" -uroot <<SQL
CREATE USER 'tillwork'@'127.0.0.1' IDENTIFIED BY '$mysql_password';
CREATE USER 'tillwork'@'localhost' IDENTIFIED BY '$mysql_password';
GRANT ALL PRIVILEGES ON *.* TO 'tillwork'@'127.0.0.1' WITH GRANT OPTION;
GRANT ALL PRIVILEGES ON *.* TO 'tillwork'@'localhost' WITH GRANT OPTION;
FLUSH PRIVILEGES;
SQL
}

# start_redis: a Redis without persistence (a new port when the chosen one was
# taken meanwhile). Sets redis_port.
start_redis() {
  mkdir -p "$tmp/redis"
  for attempt in 1 2 3 4 5; do
    redis_port=$(free_port)
    ${server_launch[@]+"${server_launch[@]}"} redis-server --port "$redis_port" --bind 127.0.0.1 --save "" --appendonly no \
      --dir "$tmp/redis" --databases 16 --logfile "$tmp/redis/redis.log" &
    server_pid=$!
    if wait_for Redis redis-cli -h 127.0.0.1 -p "$redis_port" ping; then
      pids+=("$server_pid")
      break
    fi
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    if [ "$attempt" -eq 5 ]; then cat "$tmp/redis/redis.log" >&2; exit 1; fi
  done
}

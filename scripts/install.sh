#!/usr/bin/env bash
# Installs the Debian packages tillwork builds, tests and runs with. Idempotent:
# apt-get update runs only when something is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git ca-certificates openssl
  libboost-dev libcurl4-openssl-dev nlohmann-json3-dev libpugixml-dev libyaml-cpp-dev
  libssl-dev libmariadb-dev libhiredis-dev libmongoc-dev libbson-dev
  libprotobuf-dev protobuf-compiler libfmt-dev libjemalloc-dev
  libgrpc++-dev protobuf-compiler-grpc
  libgtest-dev libgmock-dev libbenchmark-dev
  mariadb-server mariadb-client redis-server
  iproute2 procps
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=()
if [ "$(id -u)" -ne 0 ]; then
  SUDO=(sudo -E)
fi

echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${SUDO[@]}" apt-get update -q
"${SUDO[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"

# The packaged servers are started by our own scripts on throwaway data; keep the
# system instances from holding ports or running in the background.
for svc in mariadb redis-server; do
  if command -v systemctl >/dev/null 2>&1 && [ -d /run/systemd/system ]; then
    "${SUDO[@]}" systemctl disable --now "$svc" >/dev/null 2>&1 || true
  fi
done

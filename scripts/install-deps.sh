#!/usr/bin/env bash
# Installs what building and testing the hub needs, and nothing when it is all there.
# With "run" (make build, make run): only what building and running the hub
# needs, so no test tools, no browser and no npm.
# The names are Debian 12 (bookworm) packages.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-all}
case $mode in all | run) ;; *) echo "usage: $0 [run]" >&2; exit 2 ;; esac

apt_packages=(
  cmake ninja-build g++ pkg-config ccache
  libboost1.81-dev libboost-json1.81-dev
  libssl-dev libsodium-dev libfmt-dev libnghttp2-dev libnats-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev clang-format-14
  curl ca-certificates openssl nghttp2-client libnss3-tools
  coturn chromium nats-server
  prometheus-cpp-dev prometheus systemd
  nodejs npm
)

if [[ $mode == run ]]; then
  apt_packages=(
    cmake ninja-build g++ pkg-config
    libboost1.81-dev libboost-json1.81-dev
    libssl-dev libfmt-dev libnghttp2-dev libnats-dev prometheus-cpp-dev
  )
fi

missing=()
for p in "${apt_packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    # npm ships inside nodesource's nodejs; don't ask apt for it when node already has it
    if [[ "$p" == npm ]] && command -v npm >/dev/null; then continue; fi
    if [[ "$p" == nodejs ]] && command -v node >/dev/null; then continue; fi
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  # coturn's package would start a system relay on 3478; keep services from starting
  if [[ ! -e /usr/sbin/policy-rc.d ]]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
    $SUDO chmod +x /usr/sbin/policy-rc.d
    trap '$SUDO rm -f /usr/sbin/policy-rc.d' EXIT
  fi
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

[[ $mode == run ]] && exit 0

# Node packages of the black-box suites and of the Node baseline relay, pinned by their lock files
for dir in e2e e2e/browser bench/baseline; do
  if [[ -f "$dir/package.json" && ( ! -d "$dir/node_modules" || "$dir/package.json" -nt "$dir/node_modules" ) ]]; then
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error 2>/dev/null || npm install --no-audit --no-fund --loglevel=error)
    touch "$dir/node_modules"
  fi
done

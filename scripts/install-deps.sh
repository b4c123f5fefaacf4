#!/usr/bin/env bash
# Installs what building and testing need, from Debian's packages, when missing.
# Usage: scripts/install-deps.sh [--test]
set -euo pipefail

packages=(build-essential cmake ninja-build pkg-config libsqlite3-dev libssl-dev libc-ares-dev sqlite3)
if [[ "${1:-}" == "--test" ]]; then
  packages+=(libgtest-dev libgmock-dev libbenchmark-dev python3 curl socat nginx-light tinyproxy
             dante-server openssl netcat-openbsd procps iproute2 clang python3-pyftpdlib dovecot-pop3d
             dnsmasq-base bind9-dnsutils)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "Missing packages: ${missing[*]} (run as root, or install them with apt-get)" >&2
    exit 1
  fi
  echo "Installing: ${missing[*]}"
  apt-get update -qq
  # Test peers must not start as system services: the tests start their own.
  printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
  chmod +x /usr/sbin/policy-rc.d
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
  rm -f /usr/sbin/policy-rc.d
fi

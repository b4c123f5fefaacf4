#!/usr/bin/env bash
# Installs what building and testing need, from Debian's packages, when missing.
# Usage: scripts/install-deps.sh [--test]
set -euo pipefail

packages=(build-essential cmake ninja-build pkg-config libsqlite3-dev libssl-dev libc-ares-dev sqlite3)
if [[ "${1:-}" == "--test" ]]; then
  packages+=(libgtest-dev libgmock-dev libbenchmark-dev python3 curl socat nginx-light tinyproxy
             dante-server openssl netcat-openbsd procps iproute2 clang libclang-rt-dev python3-pyftpdlib
             dovecot-pop3d dnsmasq-base bind9-dnsutils)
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
  # Test peers must not start as system services: the tests start their own.
  # The service policy file that says so is ours only for the install: an
  # earlier one is put back, and none is left behind, whether apt-get
  # succeeds, fails or is interrupted.
  policy=/usr/sbin/policy-rc.d
  saved=""
  if [[ -e $policy ]]; then
    saved=$(mktemp)
    cp -p "$policy" "$saved"
  fi
  restore_policy() {
    if [[ -n $saved ]]; then
      mv -f "$saved" "$policy"
    else
      rm -f "$policy"
    fi
  }
  trap restore_policy EXIT
  trap 'exit 130' INT TERM
  printf '#!/bin/sh\nexit 101\n' > "$policy"
  chmod +x "$policy"
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

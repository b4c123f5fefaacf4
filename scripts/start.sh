#!/usr/bin/env bash
# Installs what is missing, builds, and runs the engine in the foreground with
# the starter configuration in ./home (created on the first run).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh build
home="${PORTAVA_HOME:-$PWD/home}"
mkdir -p "$home"
if [[ ! -e "$home/settings.db" ]]; then
  build/PortavaEngine --home "$home" --import scripts/starter.reg
fi
echo "Portava Engine running with home $home (Ctrl-C stops it)"
exec build/PortavaEngine --home "$home" --trace

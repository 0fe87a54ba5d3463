#!/usr/bin/env bash
# Installs what building and packaging corvantis-receiver alone needs on Debian 12, as
# root (the administrators' build; no Wine, mingw, i386 or browser). Does nothing when
# everything is there already. Then:
#   cmake --preset receiver-release && cmake --build --preset receiver-release
#   bash scripts/release.sh --package deb build/receiver-release dist
set -euo pipefail
packages=(
  cmake ninja-build g++ pkg-config git
  # configuring the tree: the player's program's libraries are looked up even when only
  # the receiver is built
  libcurl4-openssl-dev nlohmann-json3-dev
  # the receiver: HTTP, TLS, command line, SQLite, PostgreSQL, the desk
  libboost1.81-dev libssl-dev libcli11-dev libsqlite3-dev libpqxx-dev
  libsodium-dev libkainjow-mustache-dev libjs-chart.js libicu-dev
  # the package: dpkg-deb, dpkg-shlibdeps, strip, and lintian to check it
  dpkg-dev binutils lintian
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages: ${missing[*]} (run this as root to install them)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get -o DPkg::Lock::Timeout=600 update -q
apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends "${missing[@]}"

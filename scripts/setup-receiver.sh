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
  libboost1.81-dev libssl-dev libcli11-dev libsqlite3-dev libpqxx-dev libsimdjson-dev
  libsodium-dev libkainjow-mustache-dev libjs-chart.js libicu-dev
  # the receiver telling systemd it is ready (sd_notify)
  libsystemd-dev
  # the senders' networks: libloc and its packaged location database
  libloc-dev libloc-database
  # the package: dpkg-deb, dpkg-shlibdeps, strip, and lintian to check it
  dpkg-dev binutils lintian
)
bash "$(dirname "$0")/install-packages.sh" "${packages[@]}" >/dev/null

#!/usr/bin/env bash
# Installs what the builds and the tests need on Debian 12, as root. Does nothing when
# everything is there already.
set -euo pipefail
packages=(
  cmake ninja-build g++ pkg-config
  g++-mingw-w64-i686-posix binutils-mingw-w64-i686 mingw-w64-i686-dev
  googletest libgtest-dev libcurl4-openssl-dev nlohmann-json3-dev
  wine wine32
  python3 openssl osslsigncode iproute2 util-linux procps time
  # the receiver: HTTP, JSON, command line, SQLite, PostgreSQL (and its server for the tests);
  # libcurl4-openssl-dev above also posts its alerts to the webhooks
  libboost1.81-dev libssl-dev libcli11-dev libsqlite3-dev libpqxx-dev libsimdjson-dev postgresql-15
  # the senders' networks: libloc and its packaged location database (and libloc's Python
  # writer, with which the end-to-end tests write a database of their own)
  libloc-dev libloc-database python3-location
  # the receiver telling systemd it is ready (sd_notify)
  libsystemd-dev
  clang libclang-rt-14-dev curl
  # the receiver's desk: password hashing, templates, charts, and the browser for its tests
  libsodium-dev libkainjow-mustache-dev libjs-chart.js libicu-dev
  chromium chromium-driver python3-selenium fonts-noto-cjk
  # nginx, run by the tests from the shipped sample in front of the receiver
  nginx
  # the receiver's Debian package and its test (systemd-analyze, systemd-sysusers, readelf)
  dpkg-dev binutils lintian systemd
)
installed=$(bash "$(dirname "$0")/install-packages.sh" --i386 "${packages[@]}")
# The tests start nginx instances of their own: the service the package starts is not needed.
if [[ " $installed " == *" nginx "* ]] && command -v systemctl >/dev/null; then
  systemctl disable --now nginx.service 2>/dev/null || true
fi

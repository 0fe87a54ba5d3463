#!/usr/bin/env bash
# Installs the Debian packages named that are not installed yet, as root; does nothing when
# every one is there. --i386 first: wine32 and its kind are i386 packages.
#   install-packages.sh [--i386] PACKAGE...
# Prints the names it installed, one line, on standard output (empty when none).
set -euo pipefail
i386=0
if [ "${1:-}" = --i386 ]; then
  i386=1
  shift
fi
missing=()
for p in "$@"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages: ${missing[*]} (run this as root to install them)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
if [ $i386 = 1 ]; then
  dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
fi
apt-get -o DPkg::Lock::Timeout=600 update -q >&2
apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends "${missing[@]}" >&2
echo "${missing[*]}"

#!/usr/bin/env bash
# Builds the Debian package of corvantis-receiver from a configured and built tree:
#   bash receiver/packaging/make-deb.sh BUILD_DIR OUTDIR
# writes OUTDIR/corvantis-receiver_<version>_<arch>.deb and prints its path. The files are
# the tree's install rules (component "receiver", prefix /usr, stripped); the run-time
# dependencies come from dpkg-shlibdeps. Reproducible: every member is dated
# SOURCE_DATE_EPOCH (else the time of the last commit) and owned by root.
set -euo pipefail
if [ $# -ne 2 ]; then
  echo "usage: $0 BUILD_DIR OUTDIR" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
mkdir -p "$2"
outdir=$(cd "$2" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
for tool in dpkg-deb dpkg-shlibdeps; do
  command -v "$tool" >/dev/null || { echo "make-deb: $tool is missing (apt-get install dpkg-dev)" >&2; exit 1; }
done

cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
version=$(cache_value CMAKE_PROJECT_VERSION)
source=$(cache_value CMAKE_HOME_DIRECTORY)
[ -n "$version" ] || { echo "make-deb: no project version in $build/CMakeCache.txt" >&2; exit 1; }
logged=$(sed -n '1s/^corvantis-receiver (\([^)]*\)).*/\1/p' "$here/changelog")
if [ "$logged" != "$version" ]; then
  echo "make-deb: the changelog's newest entry is $logged, the program is $version;" \
    "add an entry to receiver/packaging/changelog" >&2
  exit 1
fi
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git -C "$source" log -1 --format=%ct 2>/dev/null || true)
  [ -n "$SOURCE_DATE_EPOCH" ] || SOURCE_DATE_EPOCH=$(date +%s)
fi
export SOURCE_DATE_EPOCH
arch=$(dpkg --print-architecture)

stage=$(mktemp -d "${TMPDIR:-/tmp}/corvantis-deb.XXXXXX")
trap 'rm -rf "$stage"' EXIT
root=$stage/root
DESTDIR=$root cmake --install "$build" --component receiver --prefix /usr --strip >/dev/null
# Modes as Debian's tools set them, whatever the umask of the build.
find "$root" -type d -exec chmod 0755 {} +
find "$root" -type f -exec chmod 0644 {} +
chmod 0755 "$root/usr/bin/corvantis-receiver"
# What dh_strip also takes out: the compilers' names and versions.
strip --remove-section=.comment --remove-section=.note "$root/usr/bin/corvantis-receiver"

# Run-time dependencies: dpkg-shlibdeps wants a debian/control naming the package.
mkdir -p "$stage/src/debian"
printf 'Source: corvantis-receiver\n\nPackage: corvantis-receiver\nArchitecture: any\n' \
  >"$stage/src/debian/control"
shlibs=$(cd "$stage/src" && dpkg-shlibdeps -O -e"$root/usr/bin/corvantis-receiver" 2>/dev/null |
  sed -n 's/^shlibs:Depends=//p')
[ -n "$shlibs" ] || { echo "make-deb: dpkg-shlibdeps found no dependencies" >&2; exit 1; }

# The location database is a file, not a library, so shlibdeps cannot find it: named here,
# with the `location` tool that keeps it current suggested.
mkdir -p "$root/DEBIAN"
size=$(du -sk --apparent-size "$root" | cut -f1)
cat >"$root/DEBIAN/control" <<CONTROL
Package: corvantis-receiver
Version: $version
Architecture: $arch
Maintainer: Corvantis maintainers <maintainers@velmora.example>
Installed-Size: $size
Depends: $shlibs, libloc-database, systemd | systemd-standalone-sysusers | systemd-sysusers
Suggests: nginx, postgresql, location
Section: net
Priority: optional
Description: keeps the reports of Corvantis and answers each with a receipt number
 The administrators' server of Corvantis, the players' network-check program of
 Velmora Online: it stands at the players' upload address, keeps every report in
 SQLite or PostgreSQL and answers each with a receipt number. It also serves a
 read API for tools and the administrators' desk, web pages in Traditional
 Chinese.
 .
 The package brings the systemd unit (not enabled), its system user through
 sysusers.d, the configuration file /etc/corvantis-receiver/receiver.conf, a
 sample nginx site and the manual page corvantis-receiver(8).
CONTROL
# Every file under /etc is a conffile: an upgrade keeps the administrator's changes (and
# asks when the package's copy changed too); a purge removes it.
(cd "$root" && find etc -type f -printf '/%p\n' | LC_ALL=C sort) >"$root/DEBIAN/conffiles"
for script in postinst prerm postrm; do
  install -m 0755 "$here/$script" "$root/DEBIAN/$script"
done
(cd "$root" && find . -path ./DEBIAN -prune -o -type f -printf '%P\n' | LC_ALL=C sort |
  xargs md5sum) >"$root/DEBIAN/md5sums"
chmod 0644 "$root/DEBIAN/control" "$root/DEBIAN/md5sums" "$root/DEBIAN/conffiles"
find "$root" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +

deb=$outdir/corvantis-receiver_${version}_${arch}.deb
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb.part" >/dev/null
mv "$deb.part" "$deb"
echo "$deb"

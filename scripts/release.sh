#!/usr/bin/env bash
# Builds both programs and packs the player releases into dist/:
#   dist/Corvantis-<version>-win32.zip           Corvantis.exe, quillop.ini, README.txt, SHA256SUMS
#   dist/Corvantis-<version>-linux-x86_64.tar.gz  corvantis and the same texts, in a folder
#                                                 named like the archive
# Arguments go to both configure steps, e.g. -DCORVANTIS_GAME_HOST=game.example.net: the
# game host is built into the program (default target and upload address), and the
# sample quillop.ini names it.
#
#   bash scripts/release.sh --package win32|linux PROGRAM OUTDIR
# packs one program that is already built (its build folder must hold its CMakeCache.txt)
# into OUTDIR without building anything.
#
# The version is the project's (project(... VERSION) in CMakeLists.txt). Archives are
# reproducible: the members are sorted and dated SOURCE_DATE_EPOCH, else the time of
# the last commit.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

version=$(sed -n 's/^project(Corvantis VERSION \([0-9]*\.[0-9]*\.[0-9]*\) .*/\1/p' "$root/CMakeLists.txt")
if [ -z "$version" ]; then
  echo "release: no project version in CMakeLists.txt" >&2
  exit 1
fi

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct 2>/dev/null || true)
  [ -n "$SOURCE_DATE_EPOCH" ] || SOURCE_DATE_EPOCH=$(date +%s)
fi
export SOURCE_DATE_EPOCH

# package PLATFORM PROGRAM OUTDIR: writes the archive and prints its path. A subshell, so
# that its clean-up runs when it ends.
package() (
  platform=$1 program=$2 outdir=$3
  if [ ! -f "$program" ]; then
    echo "release: $program does not exist" >&2
    exit 1
  fi
  cache="$(dirname "$program")/CMakeCache.txt"
  host=$(sed -n 's/^CORVANTIS_GAME_HOST:STRING=//p' "$cache" 2>/dev/null || true)
  if [ -z "$host" ]; then
    echo "release: cannot read CORVANTIS_GAME_HOST from $cache" >&2
    exit 1
  fi
  case "$host" in
    *.example|*.example.)
      echo "release: warning: the game host is the placeholder $host;" \
        "build with -DCORVANTIS_GAME_HOST=<real host> for players" >&2 ;;
  esac

  stage=$(mktemp -d "${TMPDIR:-/tmp}/corvantis-release.XXXXXX")
  trap 'rm -rf "$stage"' EXIT
  case "$platform" in
    win32) cp "$program" "$stage/Corvantis.exe"; strip=i686-w64-mingw32-strip ;;
    linux) cp "$program" "$stage/corvantis"; strip=strip ;;
    *) echo "release: unknown platform $platform" >&2; exit 1 ;;
  esac
  # The symbol tables are for debugging only; the copy in the archive goes without them.
  "$strip" "$stage"/[Cc]orvantis*
  mkdir -p "$outdir"
  python3 - "$platform" "$stage" "$outdir" "$version" "$host" "$root/dist-files" <<'PY'
import atexit, gzip, hashlib, io, os, sys, tarfile, time, zipfile

platform, stage, outdir, version, host, texts = sys.argv[1:7]
stamp = int(os.environ["SOURCE_DATE_EPOCH"])


def text(name):
    with open(os.path.join(texts, name), encoding="utf-8") as f:
        return f.read().replace("@GAME_HOST@", host).replace("@VERSION@", version)


def lines(s, newline):
    return s.replace("\r\n", "\n").replace("\n", newline)


if platform == "win32":
    program = "Corvantis.exe"
    # Windows reads a profile file in UTF-16 reliably only with its byte-order mark;
    # Notepad shows a UTF-8 text with CR LF line ends and a mark correctly on Windows 7.
    ini = b"\xff\xfe" + lines(text("quillop.ini"), "\r\n").encode("utf-16-le")
    guide = b"\xef\xbb\xbf" + lines(text("README-win32.txt"), "\r\n").encode("utf-8")
    newline = "\r\n"
else:
    program = "corvantis"
    ini = lines(text("quillop.ini"), "\n").encode("utf-8")
    guide = lines(text("README-linux.txt"), "\n").encode("utf-8")
    newline = "\n"

with open(os.path.join(stage, program), "rb") as f:
    binary = f.read()
members = [(program, binary, 0o755), ("quillop.ini", ini, 0o644), ("README.txt", guide, 0o644)]
sums = "".join("%s  %s%s" % (hashlib.sha256(data).hexdigest(), name, newline)
               for name, data, _ in members)
members.append(("SHA256SUMS", sums.encode("ascii"), 0o644))
tmp = None
# A half-written archive never stays behind.
atexit.register(lambda: tmp is not None and os.path.exists(tmp) and os.remove(tmp))

if platform == "win32":
    archive = os.path.join(outdir, "Corvantis-%s-win32.zip" % version)
    when = time.gmtime(max(stamp, 315532800))[:6]  # a zip cannot date before 1980
    tmp = archive + ".part"
    with zipfile.ZipFile(tmp, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
        for name, data, mode in members:
            info = zipfile.ZipInfo(name, when)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = (0o100000 | mode) << 16
            z.writestr(info, data)
else:
    with open(os.path.join(stage, program), "rb") as f:
        head = f.read(20)
    machine = int.from_bytes(head[18:20], "little") if head[:4] == b"\x7fELF" else 0
    arch = {0x3E: "x86_64", 0xB7: "aarch64", 0x03: "i686"}.get(machine, os.uname().machine)
    base = "Corvantis-%s-linux-%s" % (version, arch)
    archive = os.path.join(outdir, base + ".tar.gz")
    tmp = archive + ".part"
    with open(tmp, "wb") as raw, gzip.GzipFile(filename="", mode="wb", fileobj=raw,
                                               mtime=stamp, compresslevel=9) as gz, \
            tarfile.open(fileobj=gz, mode="w", format=tarfile.GNU_FORMAT) as tar:
        def add(name, data, mode, kind=tarfile.REGTYPE):
            info = tarfile.TarInfo(name)
            info.type, info.mode, info.mtime = kind, mode, stamp
            info.uid = info.gid = 0
            info.uname = info.gname = "root"
            info.size = len(data) if data is not None else 0
            tar.addfile(info, io.BytesIO(data) if data is not None else None)
        add(base, None, 0o755, tarfile.DIRTYPE)
        for name, data, mode in members:
            add(base + "/" + name, data, mode)
os.replace(tmp, archive)
print(archive)
PY
)

if [ "${1:-}" = "--package" ]; then
  if [ $# -ne 4 ]; then
    echo "usage: $0 --package win32|linux PROGRAM OUTDIR" >&2
    exit 2
  fi
  package "$2" "$3" "$4"
  exit
fi

cd "$root"
bash scripts/setup.sh
bash scripts/build.sh --release "$@"
mkdir -p dist
win=$(package win32 build/win32-release/Corvantis.exe dist)
lin=$(package linux build/linux-release/corvantis dist)
echo "release $version:"
(cd dist && sha256sum "$(basename "$win")" "$(basename "$lin")")

#!/usr/bin/env bash
# Builds both programs and packs the player releases into dist/:
#   dist/Corvantis-<version>-win32.zip           Corvantis.exe, quillop.ini, README.txt, SHA256SUMS
#   dist/Corvantis-<version>-linux-x86_64.tar.gz  corvantis and the same texts, in a folder
#                                                 named like the archive
# and the administrators' receiver, built alone (preset receiver-release), as a Debian package:
#   dist/corvantis-receiver_<version>_amd64.deb        (receiver/packaging/make-deb.sh)
#   dist/corvantis-receiver_<version>_amd64.deb.sha256 its SHA-256, as sha256sum -c reads it
# Arguments go to both configure steps, e.g. -DCORVANTIS_GAME_HOST=game.example.net: the
# game host is built into the program (default target and upload address), and the
# sample quillop.ini names it.
#
#   bash scripts/release.sh --package win32|linux PROGRAM OUTDIR
# packs one program that is already built (its build folder must hold its CMakeCache.txt)
# into OUTDIR without building anything;
#   bash scripts/release.sh --package deb BUILD_DIR OUTDIR
# does so for the receiver of a built tree.
#
# Signing the Windows program (see docs/release.md):
#   bash scripts/release.sh --sign-pkcs12 FILE [--sign-password-file FILE]
#                           [--timestamp-url URL] -DCORVANTIS_GAME_HOST=...
#
# The version is the project's (project(... VERSION) in CMakeLists.txt). Archives are
# reproducible: the members are sorted and dated SOURCE_DATE_EPOCH, else the time of
# the last commit.
set -euo pipefail
# The signing password stays in this shell: no program that the release runs inherits it.
sign_password=${CORVANTIS_SIGN_PASSWORD:-}
unset CORVANTIS_SIGN_PASSWORD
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

# ---- Signing Corvantis.exe ---------------------------------------------------------------
# With a code-signing certificate the Windows program is signed after it is stripped and
# before its sums and its archive are made: a SHA-256 Authenticode signature with the
# program's name and URL, and an RFC 3161 time stamp when a time-stamp URL is given.
# Each option has an environment variable of its own; an option wins.
#   --sign-pkcs12 FILE         CORVANTIS_SIGN_PKCS12         certificate, chain and key, or
#   --sign-cert FILE           CORVANTIS_SIGN_CERT           a PEM pair: the certificate
#   --sign-key FILE            CORVANTIS_SIGN_KEY            (then its chain) and the key
#   --sign-password-file FILE  CORVANTIS_SIGN_PASSWORD_FILE  the password of the key, or
#                              CORVANTIS_SIGN_PASSWORD       the password itself
#   --timestamp-url URL        CORVANTIS_TIMESTAMP_URL       the time-stamp authority
#   --sign-url URL             CORVANTIS_SIGN_URL            default https://<game host>/
# There is no option for the password itself: it never stands on a command line. It goes
# to osslsigncode and openssl through a pipe, and no file, log or environment of a child
# ever holds it. The files must lie outside the source tree.
sign_pkcs12=${CORVANTIS_SIGN_PKCS12:-}
sign_cert=${CORVANTIS_SIGN_CERT:-}
sign_key=${CORVANTIS_SIGN_KEY:-}
sign_password_file=${CORVANTIS_SIGN_PASSWORD_FILE:-}
sign_timestamp_url=${CORVANTIS_TIMESTAMP_URL:-}
sign_url=${CORVANTIS_SIGN_URL:-}
sign_name=""  # the signer as Windows shows it (the certificate's common name)

sign_fail() {
  echo "release: $*" >&2
  exit 2
}

# Takes the signing options out of the arguments; the rest are left in sign_rest.
sign_options() {
  sign_rest=()
  while [ $# -gt 0 ]; do
    case "$1" in
      --sign-pkcs12|--sign-cert|--sign-key|--sign-password-file|--timestamp-url|--sign-url)
        [ $# -ge 2 ] && [ "${2#--}" = "$2" ] || sign_fail "$1 needs a value"
        case "$1" in
          --sign-pkcs12) sign_pkcs12=$2 ;;
          --sign-cert) sign_cert=$2 ;;
          --sign-key) sign_key=$2 ;;
          --sign-password-file) sign_password_file=$2 ;;
          --timestamp-url) sign_timestamp_url=$2 ;;
          --sign-url) sign_url=$2 ;;
        esac
        shift 2 ;;
      --sign-*=*|--timestamp-url=*) set -- "${1%%=*}" "${1#*=}" "${@:2}" ;;
      --sign-password|--password|--pass)
        sign_fail "$1: the password is read from --sign-password-file or" \
          "CORVANTIS_SIGN_PASSWORD, never from the command line" ;;
      --sign-*) sign_fail "unknown option $1" ;;
      *) sign_rest+=("$1"); shift ;;
    esac
  done
  # The release changes into the source tree before it builds: relative paths are the
  # caller's.
  local var
  for var in sign_pkcs12 sign_cert sign_key sign_password_file; do
    case "${!var}" in
      ""|/*) ;;
      *) printf -v "$var" '%s/%s' "$PWD" "${!var}" ;;
    esac
  done
}

# The signing certificate as PEM (the first one of a PEM file: the certificate itself).
sign_certificate() {
  if [ -n "$sign_pkcs12" ]; then
    local legacy
    # Files exported by older Windows use RC2, which OpenSSL 3 knows only as legacy.
    for legacy in "" -legacy; do
      if openssl pkcs12 ${legacy:+"$legacy"} -in "$sign_pkcs12" -nokeys -clcerts \
          -passin fd:3 3< <(printf '%s' "$sign_password") 2>/dev/null |
          openssl x509 2>/dev/null; then
        return 0
      fi
    done
    return 1
  fi
  openssl x509 -in "$sign_cert" 2>/dev/null
}

# Checks what signing needs before anything is packed (or built), reads the password
# file and the signer's name. Without a certificate nothing is signed.
sign_prepare() {
  if [ -z "$sign_pkcs12$sign_cert$sign_key" ]; then
    [ -z "$sign_password_file$sign_password$sign_timestamp_url$sign_url" ] ||
      sign_fail "signing options without a certificate: give --sign-pkcs12 FILE or" \
        "--sign-cert FILE and --sign-key FILE"
    return 0
  fi
  [ -z "$sign_pkcs12" ] || [ -z "$sign_cert$sign_key" ] ||
    sign_fail "give either --sign-pkcs12 or --sign-cert and --sign-key, not both"
  [ -n "$sign_pkcs12" ] || { [ -n "$sign_cert" ] && [ -n "$sign_key" ]; } ||
    sign_fail "a PEM certificate needs its key: give --sign-cert FILE and --sign-key FILE"
  command -v osslsigncode >/dev/null ||
    sign_fail "osslsigncode is missing (bash scripts/setup.sh installs it)"
  # (The password may also come from a pipe, e.g. --sign-password-file <(command).)
  local f real tree
  tree=$(realpath "$root")
  for f in "$sign_pkcs12" "$sign_cert" "$sign_key" "$sign_password_file"; do
    [ -n "$f" ] || continue
    [ -r "$f" ] && [ ! -d "$f" ] || sign_fail "cannot read $f"
    real=$(realpath "$f" 2>/dev/null || printf '%s' "$f")
    case "$real" in
      "$tree"/*) sign_fail "$f lies inside the source tree; keep keys, certificates and" \
        "passwords outside it" ;;
    esac
  done
  if [ -n "$sign_password_file" ]; then
    IFS= read -r -d '' sign_password < "$sign_password_file" || true
    sign_password=${sign_password#$'\xef\xbb\xbf'}
    while [ "${sign_password%[$'\r\n']}" != "$sign_password" ]; do
      sign_password=${sign_password%?}
    done
  fi
  local cert subject
  cert=$(sign_certificate) || sign_fail "cannot read the certificate from" \
    "${sign_pkcs12:-$sign_cert}${sign_pkcs12:+ (wrong password?)}"
  printf '%s\n' "$cert" | openssl x509 -noout -checkend 0 >/dev/null ||
    sign_fail "the certificate in ${sign_pkcs12:-$sign_cert} has expired"
  subject=$(printf '%s\n' "$cert" | openssl x509 -noout -subject -nameopt multiline,-esc_msb,utf8)
  sign_name=$(sed -n 's/^ *commonName *= //p' <<<"$subject" | head -n 1)
  [ -n "$sign_name" ] || sign_name=$(sed -n 's/^ *organizationName *= //p' <<<"$subject" | head -n 1)
  [ -n "$sign_name" ] || sign_fail "the certificate names no signer (no CN or O in its subject)"
}

# sign_exe FILE HOST: signs FILE in place. osslsigncode's messages go to standard error.
sign_exe() {
  local exe=$1 signed="$1.signed"
  local args=(sign -h sha256 -n Corvantis -i "${sign_url:-https://$2/}" -in "$exe" -out "$signed")
  if [ -n "$sign_pkcs12" ]; then
    args+=(-pkcs12 "$sign_pkcs12")
  else
    args+=(-certs "$sign_cert" -key "$sign_key")
  fi
  [ -z "$sign_timestamp_url" ] || args+=(-ts "$sign_timestamp_url")
  if [ -n "$sign_password" ]; then
    osslsigncode "${args[@]}" -readpass <(printf '%s' "$sign_password") </dev/null >&2
  else
    osslsigncode "${args[@]}" </dev/null >&2
  fi
  mv "$signed" "$exe"
  echo "release: Corvantis.exe signed by $sign_name${sign_timestamp_url:+, time-stamped by $sign_timestamp_url}" >&2
}

sign_options "$@"
set -- ${sign_rest[@]+"${sign_rest[@]}"}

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
  signer=""
  if [ "$platform" = win32 ]; then
    if [ -n "$sign_name" ]; then
      sign_exe "$stage/Corvantis.exe" "$host"
      signer=$sign_name
    else
      echo "release: warning: Corvantis.exe is not signed; give a code-signing certificate" \
        "(--sign-pkcs12 FILE, or --sign-cert FILE and --sign-key FILE) for players" >&2
    fi
  fi
  mkdir -p "$outdir"
  python3 - "$platform" "$stage" "$outdir" "$version" "$host" "$root/dist-files" "$signer" <<'PY'
import atexit, gzip, hashlib, io, os, sys, tarfile, time, zipfile

platform, stage, outdir, version, host, texts, signer = sys.argv[1:8]
stamp = int(os.environ["SOURCE_DATE_EPOCH"])


def text(name):
    # A line that starts with @SIGNED@ is kept (without the mark) only in a signed
    # release, one that starts with @UNSIGNED@ only in an unsigned one.
    with open(os.path.join(texts, name), encoding="utf-8") as f:
        kept = []
        for line in f.read().splitlines(True):
            for mark, keep in (("@SIGNED@", bool(signer)), ("@UNSIGNED@", not signer)):
                if line.startswith(mark):
                    line = line[len(mark):] if keep else None
                    break
            if line is not None:
                kept.append(line)
    return ("".join(kept).replace("@GAME_HOST@", host).replace("@VERSION@", version)
            .replace("@SIGNER@", signer))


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

# package_deb BUILD_DIR OUTDIR: writes the receiver's .deb and its .sha256, prints the path.
package_deb() {
  local deb
  deb=$(bash "$root/receiver/packaging/make-deb.sh" "$1" "$2")
  (cd "$(dirname "$deb")" && sha256sum "$(basename "$deb")" >"$(basename "$deb").sha256")
  echo "$deb"
}

if [ "${1:-}" = "--package" ]; then
  if [ $# -ne 4 ]; then
    echo "usage: $0 --package win32|linux|deb PROGRAM|BUILD_DIR OUTDIR" >&2
    exit 2
  fi
  if [ "$2" = deb ]; then
    package_deb "$3" "$4"
    exit
  fi
  sign_prepare
  package "$2" "$3" "$4"
  exit
fi

cd "$root"
bash scripts/setup.sh
sign_prepare
bash scripts/build.sh --release "$@"
mkdir -p dist
win=$(package win32 build/win32-release/Corvantis.exe dist)
lin=$(package linux build/linux-release/corvantis dist)
cmake --preset receiver-release "$@" >/dev/null
cmake --build --preset receiver-release
deb=$(package_deb build/receiver-release dist)
echo "release $version:"
(cd dist && sha256sum "$(basename "$win")" "$(basename "$lin")" "$(basename "$deb")")

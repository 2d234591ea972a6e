#!/usr/bin/env bash
# Installs everything the build, the application and the tests need on a
# Debian 12 machine. Safe to run again: it only acts on what is missing and
# stays quiet when everything is present.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
# The runtimes' versions and checksums, which CMake reads too.
# shellcheck source=runtime_versions
. "$root/scripts/runtime_versions"

DEPS_DIR=${VANDRELL_DEPS_DIR:-$HOME/.cache/vandrell-deps}
# A runtime's file put here by hand is used instead of fetching it (a machine
# without the network, or one whose registry no longer serves that version).
DOWNLOADS=$DEPS_DIR/downloads
# Fetched files wait here until unpacked; gone when bootstrap ends, however it ends.
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

APT_PACKAGES=(
  build-essential cmake ninja-build pkg-config git curl ca-certificates unzip xz-utils
  maven python3-pip
  qt6-base-dev qt6-base-dev-tools qt6-qpa-plugins qt6-svg-dev qt6-translations-l10n libgl-dev
  libopencv-dev
  libjpeg62-turbo-dev libjpeg-turbo-progs libpng-dev libwebp-dev webp libtiff-dev zlib1g-dev
  libheif-dev libheif-examples libexif-dev
  ffmpeg libavformat-dev libavcodec-dev libavutil-dev libswscale-dev
  libgtest-dev libgmock-dev
  xvfb x11-apps imagemagick fonts-dejavu-core xdotool xclip
  libimage-exiftool-perl
  clang libclang-rt-14-dev
  openssl
)

log() { echo "bootstrap: $*" >&2; }

# Runs a command with its chatter kept back; shows it only when it fails.
quietly() {
  local out rc=0
  out=$("$@" 2>&1) || rc=$?
  if [ $rc -ne 0 ]; then printf '%s\n' "$out" >&2; log "failed: $*"; exit $rc; fi
}

need_root() {
  if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1; then echo sudo; else
      log "installing Debian packages needs root"; exit 1; fi
  fi
}

install_apt() {
  local missing=()
  for p in "${APT_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local SUDO; SUDO=$(need_root)
  log "installing ${missing[*]}"
  quietly $SUDO apt-get update -qq
  quietly $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

check_sha() {  # runtime file expected
  local got; got=$(sha256sum "$2" | cut -d' ' -f1)
  if [ "$got" != "$3" ]; then
    log "$1: $(basename "$2") is not the pinned file (SHA-256 $got, pinned $3)"
    case $2 in "$DOWNLOADS"/*) log "replace $2 with the pinned file and run bootstrap again" ;; esac
    exit 1
  fi
}

# Says which runtime could not be fetched, from where, and what to do; stops.
fetch_failed() {  # runtime what file sha256 client-output
  local out url cause
  # The client's own words, without colours and its pointers to help pages.
  out=$(printf '%s\n' "$5" | sed -e 's/\x1b\[[0-9;]*m//g' -e 's/ -> \[Help [0-9]*\]$//' |
        grep -v -e '\[Help [0-9]*\] http' -e 'For more information' -e 'Re-run Maven' -e 'full stack trace' || true)
  url=$(printf '%s\n' "$out" | grep -oE "https?://[^ )\"']+" | head -n 1 || true)
  cause=$(printf '%s\n' "$out" | grep -iE '(^|\[)error' | grep -vE '^\[ERROR\][[:space:]]*$' | head -n 2 || true)
  [ -n "$cause" ] || cause=$(printf '%s\n' "$out" | grep -v '^[[:space:]]*$' | tail -n 2 || true)
  log "cannot fetch $1: $2${url:+ from $url}"
  printf '%s\n' "$cause" | cut -c1-300 | sed 's/^/bootstrap:   | /' >&2
  log "either make that reachable (network connection, the client's proxy"
  log "settings) and run bootstrap again, or put the file $3"
  log "(SHA-256 $4) at $DOWNLOADS/$3 and run bootstrap again"
  exit 1
}

# Puts the runtime's file into dir: the one placed in DOWNLOADS, else the one
# the command after the five arguments fetches into dir; checks it either way.
obtain() {  # runtime what file sha256 dir command...
  local runtime=$1 what=$2 file=$3 sha=$4 dir=$5; shift 5
  if [ -f "$DOWNLOADS/$file" ]; then
    check_sha "$runtime" "$DOWNLOADS/$file" "$sha"
    cp "$DOWNLOADS/$file" "$dir/$file"
    return 0
  fi
  local out rc=0
  out=$("$@" 2>&1) || rc=$?
  if [ $rc -ne 0 ] || [ ! -f "$dir/$file" ]; then fetch_failed "$runtime" "$what" "$file" "$sha" "$out"; fi
  check_sha "$runtime" "$dir/$file" "$sha"
}

install_onnxruntime() {
  local dest=$DEPS_DIR/onnxruntime-$ORT_VERSION
  [ -f "$dest/.complete" ] && return 0
  log "fetching ONNX Runtime $ORT_VERSION"
  local tmp=$WORK/onnxruntime; mkdir -p "$tmp"
  local jar=onnxruntime-$ORT_VERSION.jar
  obtain "ONNX Runtime $ORT_VERSION" "com.microsoft.onnxruntime:onnxruntime:$ORT_VERSION (Maven Central)" \
      "$jar" "$ORT_JAR_SHA256" "$tmp" \
      mvn -q -B dependency:copy "-Dartifact=com.microsoft.onnxruntime:onnxruntime:$ORT_VERSION:jar" \
      "-DoutputDirectory=$tmp"
  rm -rf "$dest"; mkdir -p "$dest/lib"
  unzip -q -j -o "$tmp/$jar" 'ai/onnxruntime/native/linux-x64/libonnxruntime.so' -d "$tmp"
  # The library names itself libonnxruntime.so.1; give it that name and the link-time one.
  mv "$tmp/libonnxruntime.so" "$dest/lib/libonnxruntime.so.1"
  ln -s libonnxruntime.so.1 "$dest/lib/libonnxruntime.so"
  touch "$dest/.complete"
}

install_openvino() {
  local dest=$DEPS_DIR/openvino-$OV_VERSION
  [ -f "$dest/.complete" ] && return 0
  log "fetching OpenVINO $OV_VERSION"
  local tmp=$WORK/openvino; mkdir -p "$tmp"
  obtain "OpenVINO $OV_VERSION" "openvino==$OV_VERSION (PyPI)" "$OV_WHEEL" "$OV_WHEEL_SHA256" "$tmp" \
      pip download -v --no-deps --only-binary=:all: --python-version 3.11 \
      --platform manylinux_2_28_x86_64 -d "$tmp" "openvino==$OV_VERSION"
  rm -rf "$dest"; mkdir -p "$dest"
  unzip -q -o "$tmp/$OV_WHEEL" 'openvino/libs/*' 'openvino/include/*' 'openvino/cmake/*' -d "$dest"
  touch "$dest/.complete"
}

install_apt
mkdir -p "$DEPS_DIR"
install_onnxruntime
install_openvino

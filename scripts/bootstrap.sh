#!/usr/bin/env bash
# Installs everything the build, the application and the tests need on a
# Debian 12 machine. Safe to run again: it only acts on what is missing and
# stays quiet when everything is present.
set -euo pipefail

ORT_VERSION=1.21.0
ORT_JAR_SHA256=5b57b8c6303303f8d8cbed7f787f31611718b746ab2fa45c888c9df153f1b3c2
# The C/C++ API headers of the same ONNX Runtime release, from Debian's archive.
ORT_HEADERS_DEB=libonnxruntime-dev_1.21.0+dfsg-1_amd64.deb
ORT_HEADERS_URL=http://deb.debian.org/debian/pool/main/o/onnxruntime/${ORT_HEADERS_DEB}
ORT_HEADERS_SHA256=14f7d959d5deacbcf1504830d4189f91fc67382b399ed9ae9d3aa9c4050ced08
OV_VERSION=2026.5.0
OV_WHEEL=openvino-2026.5.0-23836-cp311-cp311-manylinux_2_28_x86_64.whl
OV_WHEEL_SHA256=8cd1463a43b83c481f22dbdb661da9d8e8d8a59435a0f37ce2e877c624671778

DEPS_DIR=${VANDRELL_DEPS_DIR:-$HOME/.cache/vandrell-deps}

APT_PACKAGES=(
  build-essential cmake ninja-build pkg-config git curl ca-certificates unzip xz-utils
  maven python3-pip
  qt6-base-dev qt6-base-dev-tools qt6-qpa-plugins qt6-svg-dev qt6-translations-l10n libgl-dev
  libopencv-dev
  libjpeg62-turbo-dev libjpeg-turbo-progs libpng-dev libwebp-dev webp libtiff-dev
  libheif-dev libheif-examples libexif-dev
  ffmpeg libavformat-dev libavcodec-dev libavutil-dev libswscale-dev
  libgtest-dev libgmock-dev
  xvfb x11-apps imagemagick fonts-dejavu-core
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

check_sha() {  # file expected
  local got; got=$(sha256sum "$1" | cut -d' ' -f1)
  if [ "$got" != "$2" ]; then
    log "checksum mismatch for $1 (got $got, want $2)"; rm -f "$1"; exit 1
  fi
}

install_onnxruntime() {
  local dest=$DEPS_DIR/onnxruntime-$ORT_VERSION
  [ -f "$dest/.complete" ] && return 0
  log "fetching ONNX Runtime $ORT_VERSION"
  local tmp; tmp=$(mktemp -d); trap 'rm -rf "$tmp"' RETURN
  quietly mvn -q -B dependency:copy "-Dartifact=com.microsoft.onnxruntime:onnxruntime:$ORT_VERSION:jar" \
      "-DoutputDirectory=$tmp"
  check_sha "$tmp/onnxruntime-$ORT_VERSION.jar" "$ORT_JAR_SHA256"
  curl -fsSL -o "$tmp/$ORT_HEADERS_DEB" "$ORT_HEADERS_URL"
  check_sha "$tmp/$ORT_HEADERS_DEB" "$ORT_HEADERS_SHA256"
  rm -rf "$dest"; mkdir -p "$dest/lib" "$dest/include"
  unzip -q -j -o "$tmp/onnxruntime-$ORT_VERSION.jar" 'ai/onnxruntime/native/linux-x64/libonnxruntime.so' -d "$tmp"
  # The library names itself libonnxruntime.so.1; give it that name and the link-time one.
  mv "$tmp/libonnxruntime.so" "$dest/lib/libonnxruntime.so.1"
  ln -s libonnxruntime.so.1 "$dest/lib/libonnxruntime.so"
  dpkg-deb -x "$tmp/$ORT_HEADERS_DEB" "$tmp/deb"
  cp -r "$tmp/deb/usr/include/onnxruntime/." "$dest/include/"
  touch "$dest/.complete"
}

install_openvino() {
  local dest=$DEPS_DIR/openvino-$OV_VERSION
  [ -f "$dest/.complete" ] && return 0
  log "fetching OpenVINO $OV_VERSION"
  local tmp; tmp=$(mktemp -d); trap 'rm -rf "$tmp"' RETURN
  quietly pip download -q --no-deps --only-binary=:all: --python-version 3.11 \
      --platform manylinux_2_28_x86_64 -d "$tmp" "openvino==$OV_VERSION"
  check_sha "$tmp/$OV_WHEEL" "$OV_WHEEL_SHA256"
  rm -rf "$dest"; mkdir -p "$dest"
  unzip -q -o "$tmp/$OV_WHEEL" 'openvino/libs/*' 'openvino/include/*' 'openvino/cmake/*' -d "$dest"
  touch "$dest/.complete"
}

install_apt
mkdir -p "$DEPS_DIR"
install_onnxruntime
install_openvino

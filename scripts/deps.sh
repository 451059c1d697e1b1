#!/usr/bin/env bash
# Installs the Debian 12 packages Trevalo needs to build, run and test, when missing
# (clang with its compiler-rt runtimes, libFuzzer and the sanitizers, for fuzz/).
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  qt6-base-dev qt6-base-dev-tools qt6-svg-dev qt6-positioning-dev libqt6positioning6-plugins
  qt6-multimedia-dev qt6-speech-dev qt6-speech-speechd-plugin
  qt6-httpserver-dev qt6-websockets-dev libgl-dev libsimdjson-dev
  gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-libav
  fonts-noto-color-emoji fonts-dejavu-core
  speech-dispatcher speech-dispatcher-espeak-ng speech-dispatcher-audio-plugins espeak-ng
  xvfb xauth iproute2 util-linux
  clang libclang-rt-dev
  desktop-file-utils appstream
)
# Building and checking the Debian package.
if [ "${TREVALO_PACKAGING:-0}" = 1 ]; then
  packages+=(dpkg-dev lintian)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installo i pacchetti mancanti: ${missing[*]}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq "${missing[@]}"

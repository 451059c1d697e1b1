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
# The tests against a real gpsd: the daemon, and gpsfake and gpspipe (gpsd-clients on Debian 12),
# without what they recommend (plotting and window programs). Installing gpsd starts nothing
# where systemd does not run; the tests start their own on a private loopback port.
plain_packages=(gpsd gpsd-clients)

is_missing() { ! dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
missing=()
for p in "${packages[@]}"; do
  if is_missing "$p"; then missing+=("$p"); fi
done
missing_plain=()
for p in "${plain_packages[@]}"; do
  if is_missing "$p"; then missing_plain+=("$p"); fi
done
[ ${#missing[@]} -eq 0 ] && [ ${#missing_plain[@]} -eq 0 ] && exit 0

echo "Installo i pacchetti mancanti: ${missing[*]} ${missing_plain[*]}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
[ ${#missing[@]} -eq 0 ] || $sudo apt-get install -y -qq "${missing[@]}"
[ ${#missing_plain[@]} -eq 0 ] || $sudo apt-get install -y -qq --no-install-recommends "${missing_plain[@]}"

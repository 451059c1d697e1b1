#!/usr/bin/env bash
# Builds Trevalo (release) and starts it. Extra arguments go to the program (--fullscreen, --deployment FILE).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTREVALO_BUILD_TESTS=OFF -DTREVALO_BUILD_BENCH=OFF >/dev/null
cmake --build build-release --target trevalo trevalo-cli
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  echo "Nessun display: avvio sotto Xvfb"
  exec xvfb-run -a -s "-screen 0 1024x768x24" build-release/src/trevalo "$@"
fi
exec build-release/src/trevalo "$@"

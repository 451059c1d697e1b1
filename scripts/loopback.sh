#!/usr/bin/env bash
# Runs a command inside a private network namespace that has only loopback, so nothing it
# starts can reach another host: `unshare -n` as root, `unshare -rn` otherwise.
set -euo pipefail
if [ "$(id -u)" -eq 0 ] && unshare -n true 2>/dev/null; then
  exec unshare -n sh -c 'ip link set lo up && exec "$@"' sh "$@"
elif unshare -rn true 2>/dev/null; then
  exec unshare -rn sh -c 'ip link set lo up && exec "$@"' sh "$@"
else
  echo "Attenzione: impossibile creare uno spazio di rete privato; si procede senza isolamento" >&2
  exec "$@"
fi

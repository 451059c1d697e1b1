#!/usr/bin/env bash
# Checks the desktop entry, the AppStream metainfo and the manual pages of a build: the validators
# must pass, and each manual page must list exactly the commands and options that --help prints.
# Usage: check-metadata.sh BUILD_DIR
set -euo pipefail
src="$(cd "$(dirname "$0")/.." && pwd)"
build="$1"
app="$build/src/trevalo"
cli="$build/tools/trevalo-cli"
export QT_QPA_PLATFORM=offscreen
status=0

desktop-file-validate "$src/data/app.trevalo.Trevalo.desktop" || status=1
appstreamcli validate --no-net "$build/data/app.trevalo.Trevalo.metainfo.xml" >/dev/null || status=1
for page in trevalo.1 trevalo-cli.1; do
  warnings=$(LC_ALL=C.UTF-8 groff -man -ww -z "$build/data/$page" 2>&1 || true)
  if [ -n "$warnings" ]; then echo "$page: $warnings"; status=1; fi
done

# The text of one section of a manual page, .SH NAME up to the next .SH.
section() { awk -v s=".SH $2" '$0 == s {on=1; next} /^\.SH / {on=0} on' "$1"; }

# trevalo-cli: the command names of --help against the .B lines of COMMANDS.
from_help=$("$cli" --help 2>/dev/null | sed -n 's/^  \([a-z][a-z-]*\)\( .*\)\{0,1\}$/\1/p' | sort -u)
from_man=$(section "$src/data/man/trevalo-cli.1" COMMANDS | sed -n 's/^\.B \([a-z][a-z\\-]*\).*/\1/p' | sed 's/\\-/-/g' | sort -u)
if [ "$from_help" != "$from_man" ]; then
  echo "trevalo-cli.1: i comandi non corrispondono a --help"
  diff <(echo "$from_help") <(echo "$from_man") || true
  status=1
fi

# trevalo: the long options of --help against those of OPTIONS.
from_help=$("$app" --help 2>/dev/null | grep -o -- '--[a-z][a-z-]*' | sort -u)
from_man=$(section "$src/data/man/trevalo.1" OPTIONS | sed 's/\\-/-/g' | grep -o -- '--[a-z][a-z-]*' | sort -u)
if [ "$from_help" != "$from_man" ]; then
  echo "trevalo.1: le opzioni non corrispondono a --help"
  diff <(echo "$from_help") <(echo "$from_man") || true
  status=1
fi
[ "$status" -eq 0 ] && echo "voce del menu, metainfo e pagine di manuale: in ordine"
exit "$status"

#!/usr/bin/env bash
# Builds trevalo_VERSION_ARCH.deb from a clean Release build, then checks it: lintian, the desktop
# entry, the AppStream metainfo, and the unpacked programs run from a temporary folder. It installs
# nothing on this machine (beyond the build tools deps.sh names).
set -euo pipefail
cd "$(dirname "$0")/.."
TREVALO_PACKAGING=1 scripts/deps.sh
jobs=$(nproc)
build=build-package
rm -rf "$build"
# Debian's hardening flags, as a package built by debhelper would get them.
export CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
export LDFLAGS="$(dpkg-buildflags --get LDFLAGS) -Wl,-z,now"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DTREVALO_BUILD_TESTS=OFF -DTREVALO_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs"
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/trevalo_*.deb)
echo "Pacchetto: $deb"

# lintian: errors fail the build, warnings are listed.
lintian_out=$(lintian --tag-display-limit 0 "$deb" || true)
[ -n "$lintian_out" ] && echo "$lintian_out"
if echo "$lintian_out" | grep -q '^E: '; then
  echo "lintian ha trovato errori" >&2
  exit 1
fi

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root"
desktop-file-validate "$root/usr/share/applications/app.trevalo.Trevalo.desktop"
appstreamcli validate --no-net "$root/usr/share/metainfo/app.trevalo.Trevalo.metainfo.xml" >/dev/null

# The unpacked programs find their deployment file beside them, in ../share/trevalo.
"$root/usr/bin/trevalo-cli" version
loopback="$PWD/tests/fixtures/deployment-loopback.json"
"$root/usr/bin/trevalo-cli" --deployment "$loopback" config >/dev/null
used=$(cd "$root/usr/bin" && env -u TREVALO_DEPLOYMENT ./trevalo-cli config 2>&1 >/dev/null)
echo "$used" | grep -qF "$root/usr/share/trevalo/deployment.json" ||
  { echo "il programma non trova la deployment installata accanto a sé: $used" >&2; exit 1; }
echo "Pacchetto verificato: $deb"

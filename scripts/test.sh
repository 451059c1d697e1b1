#!/usr/bin/env bash
# Builds Trevalo with AddressSanitizer + UndefinedBehaviorSanitizer and runs every test with ctest,
# inside a private network namespace that has only loopback, so no test can reach another host;
# then runs every fuzz target for 10 s over its corpus and old crashes (scripts/fuzz.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
TREVALO_PACKAGING=1 scripts/deps.sh
jobs=$(nproc)
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTREVALO_SANITIZE=ON -DTREVALO_BUILD_BENCH=OFF >/dev/null
cmake --build build-test -j "$jobs"

# The Debian package: a second, Release build of the two programs only (about 2 minutes on two
# cores), checked with lintian and unpacked into a temporary folder. TREVALO_TEST_PACKAGE=0 skips it.
if [ "${TREVALO_TEST_PACKAGE:-1}" = 1 ]; then
  scripts/package.sh
  echo "Pacchetto Debian: costruito e verificato"
else
  echo "Pacchetto Debian: non costruito (TREVALO_TEST_PACKAGE=0); solo voce del menu, metainfo e manuali"
fi

export ASAN_OPTIONS="detect_leaks=0:abort_on_error=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export QT_QPA_PLATFORM=offscreen
status=0
scripts/loopback.sh ctest --test-dir build-test --output-on-failure -j "$jobs" "$@" || status=$?
scripts/fuzz.sh 10 || status=$?
exit "$status"

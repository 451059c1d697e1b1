#!/usr/bin/env bash
# Builds the fuzz targets of fuzz/ with clang and runs each for SECONDS (default 60) over its
# corpus, inside a loopback-only network namespace, several at once (FUZZ_JOBS, default: the
# number of processors). New crashes, leaks and time-outs are kept in fuzz/crashes/<target>/;
# the corpus each run grows stays in build-fuzz/corpus/<target>/. Exit status 1 on any finding.
#   scripts/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."

build=build-fuzz
if [ "${1:-}" != "--run" ]; then
  seconds="${1:-60}"
  case "$seconds" in ''|*[!0-9]*) echo "uso: scripts/fuzz.sh [SECONDI]" >&2; exit 2 ;; esac
  scripts/deps.sh
  jobs=$(nproc)
  CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTREVALO_FUZZ=ON \
    -DTREVALO_BUILD_TESTS=OFF -DTREVALO_BUILD_BENCH=OFF >/dev/null
  cmake --build "$build" -j "$jobs" --target fuzzers
  exec scripts/loopback.sh "$0" --run "$seconds"
fi

seconds="$2"
parallel="${FUZZ_JOBS:-$(nproc)}"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export QT_QPA_PLATFORM=offscreen
export TREVALO_DEPLOYMENT="$PWD/tests/fixtures/deployment-loopback.json"
logs="$build/fuzz-logs"
rm -rf "$logs" "$build/seeds"
mkdir -p "$logs"

# The seed folder of a target: fuzz/corpus/<target> and what its line of fuzz/seeds.txt names,
# copied into one folder (libFuzzer reads folders).
seeds_of() {
  local name="$1" dir="$build/seeds/$1" pattern file
  mkdir -p "$dir"
  for pattern in $(awk -v t="$name" '$1 == t { for (i = 2; i <= NF; ++i) print $i }' fuzz/seeds.txt); do
    for file in $pattern; do
      if [ -d "$file" ]; then
        find "$file" -type f -exec cp -t "$dir" {} +
      elif [ -f "$file" ]; then
        cp "$file" "$dir"
      fi
    done
  done
  echo "$dir"
}

run_one() {
  local name="$1" binary="$build/fuzz/fuzz_$1" status=0
  local corpus="$build/corpus/$name" crashes="fuzz/crashes/$name" log="$logs/$name.log"
  mkdir -p "$corpus" "$crashes"
  local seeds
  seeds=$(seeds_of "$name")
  [ -d "fuzz/corpus/$name" ] && cp -r "fuzz/corpus/$name/." "$seeds/"
  local before
  before=$(find "$crashes" -type f | wc -l)
  "$binary" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2560 -print_final_stats=1 \
    -artifact_prefix="$crashes/" "$corpus" "$crashes" "$seeds" >"$log" 2>&1 || status=$?
  rm -rf /dev/shm/"fuzz_$name"-* "${TMPDIR:-/tmp}/fuzz_$name"-* # the scratch folder of a run that crashed
  local runs cov ft found
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  found=$(( $(find "$crashes" -type f | wc -l) - before ))
  if [ "$status" -ne 0 ]; then
    printf '%-26s ERRORE (stato %s, %s nuovi reperti) — %s\n' "$name" "$status" "$found" "$log"
    grep -m 3 -E 'ERROR|SUMMARY|FUZZ_CHECK|Test unit written' "$log" | sed 's/^/    /'
    return 1
  fi
  printf '%-26s %10s esecuzioni  cov %6s  ft %6s  nuovi reperti %s\n' "$name" "${runs:-?}" "${cov:-?}" "${ft:-?}" "$found"
}

targets=()
for binary in "$build"/fuzz/fuzz_*; do
  [ -x "$binary" ] && [ -f "$binary" ] && targets+=("${binary##*/fuzz_}")
done
echo "Fuzzing di ${#targets[@]} bersagli per ${seconds} s ciascuno, ${parallel} alla volta"
failed=0
running=0
for name in "${targets[@]}"; do
  if [ "$running" -ge "$parallel" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
  run_one "$name" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
[ "$failed" -eq 0 ] && echo "Nessun reperto." || echo "Reperti in fuzz/crashes/ (registri in $logs/)."
exit "$failed"

#!/bin/sh
# Builds the libFuzzer targets of tests/fuzz (clang, KELPIX_FUZZ) and runs
# each briefly from its seed corpus: KELPIX_FUZZ_SECONDS each (default 20),
# as many at once as there are cores.
# New inputs that widen coverage stay in build/fuzz/corpus/<name>; a fault's
# input is kept as build/fuzz/<name>-crash-*.
set -e
cd "$(dirname "$0")/../.."
OUT=$(pwd)/build/fuzz  # absolute: a target may change its working directory
SECONDS_TO_RUN=${KELPIX_FUZZ_SECONDS:-20}
JOBS=$(nproc 2>/dev/null || echo 2)

cmake -S . -B "$OUT" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O2 -g1" \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DKELPIX_FUZZ=ON -DKELPIX_BUILD_BENCH=OFF >/dev/null
cmake --build "$OUT" -j "$JOBS" --target fuzzers

# One target per core at a time; each writes its own log and verdict.
run_one() {  # run_one LIST
  name=$(basename "$1" .txt)
  read -r binary seeds maxlen <"$1"
  corpus="$OUT/corpus/$name"
  mkdir -p "$corpus"
  log="$OUT/$name.log"
  # The first directory takes what is new; the seeds are only read.
  if "$binary" -max_total_time="$SECONDS_TO_RUN" -timeout=10 -rss_limit_mb=2048 -max_len="$maxlen" \
      -print_final_stats=1 -artifact_prefix="$OUT/$name-" "$corpus" "$seeds" >"$log" 2>&1; then
    echo "fuzz $name: $(sed -n 's/^stat::number_of_executed_units: *//p' "$log") runs, no fault" >"$OUT/$name.verdict"
  else
    { tail -n 60 "$log"; echo "fuzz $name found a fault (input in $OUT/$name-*)"; } >"$OUT/$name.verdict"
    touch "$OUT/$name.failed"
  fi
}

rm -f "$OUT"/*.verdict "$OUT"/*.failed
running=0
for list in "$OUT"/tests/fuzz/targets/*.txt; do
  run_one "$list" &
  running=$((running + 1))
  if [ "$running" -ge "$JOBS" ]; then
    wait
    running=0
  fi
done
wait
cat "$OUT"/*.verdict
status=0
# A run that ended without a verdict is a failure too.
lists=$(ls "$OUT"/tests/fuzz/targets/*.txt | wc -l)
verdicts=$(ls "$OUT"/*.verdict | wc -l)
[ "$lists" = "$verdicts" ] || { echo "fuzz: $verdicts verdicts for $lists targets"; status=1; }
for failed in "$OUT"/*.failed; do
  [ -e "$failed" ] && status=1
done
exit $status

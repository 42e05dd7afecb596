#!/bin/sh
# Batch scoring throughput: PAIRS pairs of 2 s recordings (default 1000)
# scored by kelpix score --batch on one core (-j 1, pinned to CPU 0) and on
# CORES cores (default 8, pinned to CPUs FIRST..FIRST+CORES-1, FIRST default 0);
# prints both rates and the speed-up. Set COMMAND=melody for the melody match.
# On a busy machine the best of REPEAT runs (default 3) counts.
#   sh bench/batch/run.sh [KELPIX]   (default build/test/host/kelpix)
set -e
K=$(realpath "${1:-build/test/host/kelpix}")
PAIRS=${PAIRS:-1000}
CORES=${CORES:-8}
FIRST=${FIRST:-0}
REPEAT=${REPEAT:-3}
COMMAND=${COMMAND:-score}
W=$(mktemp -d)
trap 'rm -rf "$W"' EXIT INT TERM
cd "$W"
# Eight recordings of 2 s with different melodies; the list cycles through their pairs.
for i in 0 1 2 3 4 5 6 7; do
  sox -n -r 44000 -b 16 -c 1 "v$i.wav" synth 2 sine $((130 + 15 * i))-$((260 - 10 * i)) tremolo $((3 + i % 3)) 30
done
i=0
while [ $i -lt "$PAIRS" ]; do
  printf 'v%d.wav\tv%d.wav\n' $((i % 8)) $(((i / 8 + i) % 8))
  i=$((i + 1))
done > pairs.tsv
now() { date +%s.%N; }
run() {  # run CPUS JOBS -> seconds (the CPU seconds it took go to cpu$JOBS)
  t0=$(now)
  /usr/bin/time -f "%U + %S" -o "time$2" taskset -c "$1" "$K" "$COMMAND" --batch pairs.tsv -j "$2" > "out$2.tsv"
  t1=$(now)
  echo "$(cat "time$2")" | bc -l > "cpu$2"
  echo "$t1 - $t0" | bc -l
}
best() {  # best CPUS JOBS -> least seconds of REPEAT runs
  b=
  r=0
  while [ $r -lt "$REPEAT" ]; do
    t=$(run "$1" "$2")
    if [ -z "$b" ] || [ "$(echo "$t < $b" | bc -l)" = 1 ]; then b=$t; cp "cpu$2" "bestcpu$2"; fi
    r=$((r + 1))
  done
  echo "$b"
}
one=$(best "$FIRST" 1)
many=$(best "$FIRST-$((FIRST + CORES - 1))" "$CORES")
cmp -s out1.tsv "out$CORES.tsv" || { echo "batch: results differ between -j 1 and -j $CORES" >&2; exit 1; }
printf '%s --batch, %d pairs of 2 s: 1 core %.2f s (%.1f pairs/s), %d cores %.2f s (%.1f pairs/s), speed-up %.2fx\n' \
  "$COMMAND" "$PAIRS" "$one" "$(echo "$PAIRS / $one" | bc -l)" "$CORES" "$many" \
  "$(echo "$PAIRS / $many" | bc -l)" "$(echo "$one / $many" | bc -l)"
# The CPU time of the two runs: equal when nothing is serialised; the speed-up
# falls short of CORES when other programs hold the cores.
printf 'CPU time: -j 1 %.2f s, -j %d %.2f s\n' "$(cat bestcpu1)" "$CORES" "$(cat "bestcpu$CORES")"

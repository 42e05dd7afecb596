#!/bin/sh
# Instructions per tracked frame, counted by callgrind: one track of 10 s of
# the speech-like signal at 44 kHz (2,746 frames).
#   sh bench/pitch/instructions_per_frame.sh BUILD_DIR
set -e
bin=${1:?usage: $0 BUILD_DIR}/bench/pitch/pitch_bench
out=$(mktemp)
trap 'rm -f "$out"' EXIT
valgrind --tool=callgrind --callgrind-out-file="$out" "$bin" \
  --benchmark_filter='BM_TrackF0/440000$' --benchmark_min_time=0.000001 >/dev/null 2>&1
callgrind_annotate --inclusive=yes "$out" 2>/dev/null |
  awk '/f0_tracker::track\(/ { gsub(",", "", $1); printf "%d instructions per frame (%d in all)\n", $1 / 2746, $1; exit }'

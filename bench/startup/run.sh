#!/bin/sh
# Whole-process times of the light commands with hyperfine: kelpix score of a
# 10 s pair at 44 kHz, kelpix f0 of a 0.1 s file, kelpix --help, kelpix view of
# the 0.1 s file (through the control); and the dynamic loader's share
# (LD_DEBUG=statistics).
#   sh bench/startup/run.sh [KELPIX]   (default build/test/host/kelpix)
set -e
K=$(realpath "${1:-build/test/host/kelpix}")
command -v hyperfine >/dev/null || { echo "needs hyperfine (scripts/packages/bench.txt)" >&2; exit 1; }
W=$(mktemp -d)
trap 'rm -rf "$W"' EXIT INT TERM
cd "$W"
sox -n -r 44000 -b 16 -c 1 ref.wav synth 10 sine 150-300 tremolo 3 40
sox -n -r 44000 -b 16 -c 1 att.wav synth 10 sine 160-320 tremolo 3 40
sox -n -r 44000 -b 16 -c 1 short.wav synth 0.1 sine 200
hyperfine -N -w 10 -m 100 "$K score ref.wav att.wav" "$K f0 short.wav" "$K --help" 2>/dev/null |
  grep -E "Benchmark|Time|Range"
# Through the control (its module loaded, no sound device): view of the 0.1 s file.
export KELPIX_REGISTRY="$W/registry"
"$K" register >/dev/null
hyperfine -N -w 5 -m 100 "$K view short.wav --png view.png" 2>/dev/null | grep -E "Benchmark|Time|Range"
for cmd in "f0 short.wav" "--help"; do
  printf 'loader, %s: ' "$cmd"
  LD_DEBUG=statistics "$K" $cmd 2>&1 >/dev/null | sed -n 's/.*total startup time in dynamic loader: *\([0-9]*\) cycles.*/\1 cycles/p' | head -n 1
done

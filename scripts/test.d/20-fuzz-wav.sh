#!/bin/sh
# Fuzzes the WAV reader briefly with libFuzzer (clang), starting from files
# that sox writes.
set -e
cd "$(dirname "$0")/../.."
OUT=build/fuzz-wav
mkdir -p "$OUT/corpus"
SECONDS_TO_RUN=${KELPIX_FUZZ_SECONDS:-25}

clang++ -std=c++20 -O1 -g -I. -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
  -ffp-contract=off -Wall -Wextra \
  tests/fuzz/wav_fuzz.cpp audio/wav_file.cpp audio/wave_format.cpp audio/sound_buffer.cpp \
  audio/diagnostics.cpp platform/mmio/mmio.cpp platform/wave/mmresult.cpp \
  -o "$OUT/wav_fuzz"

for format in "-r 44000 -b 16 -c 1 -t wavpcm" "-r 8000 -b 8 -c 2" "-r 16000 -b 24 -c 1"; do
  name=$(echo "$format" | tr -c 'a-z0-9' '_')
  sox -n $format "$OUT/corpus/$name.wav" synth 0.002 sine 440 2>/dev/null
done

if ! "$OUT/wav_fuzz" -max_total_time="$SECONDS_TO_RUN" -timeout=5 -rss_limit_mb=1024 \
    -max_len=4096 -print_final_stats=1 -artifact_prefix="$OUT/" "$OUT/corpus" >"$OUT/fuzz.log" 2>&1; then
  tail -n 60 "$OUT/fuzz.log"
  echo "wav fuzzing found a fault (inputs in $OUT)"
  exit 1
fi
grep -E 'stat::number_of_executed_units|Done' "$OUT/fuzz.log" | head -n 2 || true

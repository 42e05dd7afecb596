#!/bin/sh
# Generates an example for `kelpix score` in DIR (default: example):
#   reference.wav  a statement
#   attempt.wav    the same statement in another voice (same melody)
#   question.wav   the same words as a question, in the attempt's voice
# All 44,000 Hz, 16-bit, mono. The voices are female, so their pitch lies
# above the tracker's floor at this rate (about 137 Hz).
set -e
OUT=${1:-example}
TEXT="you are coming home"
QUESTION="<speak>you are <prosody pitch='+40%'>coming</prosody> <prosody pitch='+100%'>home?</prosody></speak>"
REFERENCE_VOICE="-v en+f3"
ATTEMPT_VOICE="-v en-us+f5 -p 70 -s 150"

mkdir -p "$OUT"
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT INT TERM

# say FILE ESPEAK-OPTIONS... TEXT: speak, then resample without dither.
say() {
  file=$1
  shift
  espeak-ng "$@" -w "$TMP/speech.wav"
  sox -D "$TMP/speech.wav" -r 44000 -b 16 -c 1 "$OUT/$file"
}

# shellcheck disable=SC2086
say reference.wav $REFERENCE_VOICE "$TEXT."
# shellcheck disable=SC2086
say attempt.wav $ATTEMPT_VOICE "$TEXT."
# shellcheck disable=SC2086
say question.wav $ATTEMPT_VOICE -m "$QUESTION"

#!/bin/sh
# Runs the soak tests (ctest label soak) of the plain build briefly:
# KELPIX_SOAK_ITERATIONS attempts (default 3), or KELPIX_SOAK_SECONDS of them.
set -e
cd "$(dirname "$0")/../.."
export KELPIX_SOAK_ITERATIONS="${KELPIX_SOAK_ITERATIONS:-3}"
(cd build/test && ctest --output-on-failure -L soak)

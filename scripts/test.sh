#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test through CTest.
# Lab tests need root; they carry the CTest label "lab".
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh "$@"
ctest --test-dir "${BUILD_DIR:-build}" --output-on-failure -j "$(nproc)" --no-tests=error

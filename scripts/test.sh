#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test through CTest.
# Lab tests need root; they carry the CTest label "lab". A test that fails runs once more, so a
# row that lost a race on a loaded machine does not fail the run; one that fails twice does.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh "$@"
ctest --test-dir "${BUILD_DIR:-build}" --output-on-failure -j "$(nproc)" --no-tests=error \
  --repeat until-pass:2

#!/usr/bin/env bash
# Builds with a sanitizer into a folder of its own and runs the unit tests under it: the check
# to pass before resolving work that touches memory or concurrency.
#
#   scripts/sanitize.sh address|thread              every unit test (CTest label unit)
#   scripts/sanitize.sh address|thread TARGET...    only these test executables (cv_base_test ...)
#
# address is AddressSanitizer with UndefinedBehaviorSanitizer, in build-asan; thread is
# ThreadSanitizer, in build-tsan. Any report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
case "${1:-}" in
  address) build_dir=build-asan ;;
  thread) build_dir=build-tsan ;;
  *)
    echo "usage: scripts/sanitize.sh address|thread [test executable...]" >&2
    exit 2
    ;;
esac
sanitizer=$1
shift
export TSAN_OPTIONS="suppressions=$PWD/scripts/tsan-suppressions.txt ${TSAN_OPTIONS:-}"

werror=OFF
[ -n "${CI:-}" ] && werror=ON
cmake -S . -B "$build_dir" -G Ninja -DCV_SANITIZE="$sanitizer" -DCV_WERROR="$werror" -DCV_BENCH=OFF
if [ $# -eq 0 ]; then
  cmake --build "$build_dir" -j "$(nproc)"
  ctest --test-dir "$build_dir" -L unit --output-on-failure -j "$(nproc)" --no-tests=error
  exit
fi
cmake --build "$build_dir" -j "$(nproc)" --target "$@"
# Tests find their data relative to the build folder, as CTest runs them.
cd "$build_dir"
for target in "$@"; do
  echo "== $target"
  "bin/$target"
done

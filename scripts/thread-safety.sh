#!/usr/bin/env bash
# Checks the lock annotations (base/thread_annotations.h) with Clang's thread-safety analysis:
# every product source (no tests, benchmarks or fuzzers) is parsed with -Wthread-safety -Werror,
# with the include paths and defines of the normal build. Nothing is compiled to objects: the
# configure step writes build-tsa/compile_commands.json and each source is only parsed.
#
#   scripts/thread-safety.sh            every product source
#   scripts/thread-safety.sh FILE...    only these sources (paths from the repository root)
set -euo pipefail
cd "$(dirname "$0")/.."
clang=${CLANG:-clang++-14}
build_dir=build-tsa
# One source per compile command (no batches), so a report names the file to look at.
mkdir -p "$build_dir"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_CXX_COMPILER="$clang" -DCMAKE_CXX_COMPILER_LAUNCHER= \
  -DCMAKE_C_COMPILER_LAUNCHER= -DCV_UNITY=OFF -DCV_BENCH=OFF -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
  >"$build_dir/configure.log" 2>&1 || {
  cat "$build_dir/configure.log" >&2
  exit 1
}
commands=$(mktemp)
trap 'rm -f "$commands"' EXIT
python3 - "$build_dir/compile_commands.json" "$PWD" "$@" >"$commands" <<'PY'
import json, os, shlex, sys

database, root, only = sys.argv[1], sys.argv[2], set(sys.argv[3:])
# Sources Clang 14 cannot parse (lambdas capturing structured bindings, a nested aggregate's
# default member initialisers); they take no lock.
unparsable = {
    "pkg/runtime/component/connectivity/compiler.cpp",
    "pkg/security/fixed_point_inputs.cpp",
    "pkg/security/membership_graph.cpp",
    "pkg/security/selector_matching.cpp",
}
seen = set()
for entry in json.load(open(database)):
    path = os.path.relpath(os.path.join(entry["directory"], entry["file"]), root)
    parts = path.split(os.sep)
    if not path.endswith(".cpp") or path.startswith("..") or parts[0].startswith("build"):
        continue  # generated tables
    if parts[0] in ("tests", "bench") or "fuzz" in parts:
        continue
    if path.endswith(("_test.cpp", "_labtest.cpp")):
        continue
    if path in unparsable or (only and path not in only) or path in seen:
        continue
    seen.add(path)
    args = shlex.split(entry["command"])
    kept, skip = [], False
    for arg in args[1:]:
        if skip:
            skip = False
        elif arg == "-o":
            skip = True
        elif arg not in ("-c", "-Werror") and not arg.startswith("-W"):
            kept.append(arg)
    # Only the analysis' warnings: the normal build's warnings are GCC's business.
    kept += ["-fsyntax-only", "-Wno-everything", "-Wthread-safety", "-Werror"]
    print(shlex.join([entry["directory"], args[0]] + kept))
PY
count=$(wc -l <"$commands")
if [ "$count" -eq 0 ]; then
  echo "thread-safety: no product source matched" >&2
  exit 2
fi
echo "thread-safety: parsing $count sources"
# Each line: the folder to run in, then the command.
xargs -a "$commands" -d '\n' -P "$(nproc)" -n 1 sh -c 'eval "set -- $1"; cd "$1"; shift; exec "$@"' sh
echo "thread-safety: ok"

#!/usr/bin/env bash
# Compiles every production source file on its own (no unity batches) in a build folder of
# its own, so that a file missing an include fails here even when the batch it shares with
# other files in the unity build happens to include it first. Tests, fakes, benchmarks and
# fuzz targets are left out.
#   scripts/check_includes.sh BUILD_DIR [JOBS] [cmake arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: check_includes.sh BUILD_DIR [JOBS] [cmake arguments...]}
jobs=${2:-$(nproc)}
shift $(( $# >= 2 ? 2 : 1 ))
# No optimisation and no debug information: the check needs the compiler's front end only.
cmake -S . -B "$build" -G Ninja "$@" -DDV_UNITY=OFF -DCMAKE_UNITY_BUILD=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O0 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O0 -DNDEBUG" >/dev/null
# The object file of each production source: a folder's *.cpp that is not a test and does
# not sit under testing/, bench/, fuzz/ or a tests/ folder.
mapfile -t objects < <(ninja -C "$build" -t targets all | sed -n 's/^\(.*\.cpp\.o\): .*/\1/p' |
  grep -v -E '(_test|_test_main|_bench)\.cpp\.o$' |
  grep -v -E '(^|/)(testing|bench|fuzz|tests)/|CMakeFiles/[^/]*(_test|_bench)\.dir/' | sort -u)
if [ "${#objects[@]}" -eq 0 ]; then
  echo "check-includes: no production sources found in $build" >&2
  exit 1
fi
echo "check-includes: compiling ${#objects[@]} files one by one in $build"
ninja -C "$build" -j "$jobs" -k 0 "${objects[@]}"

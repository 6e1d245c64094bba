#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for FUZZ_SECONDS seconds each (default 60), one
# after another, starting from its corpus in fuzz/corpus/<name>/; stops at the first
# target that finds a crash, a leak, a time-out or an allocation past the limits.
#   fuzz/run.sh build-fuzz [target ...]
# New inputs the fuzzer finds go to <build>/fuzz/found/<name>/ (the kept corpus stays as
# it is); a failing input is written to <build>/fuzz/crash/<name>-*.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:?usage: fuzz/run.sh <build dir> [target ...]}"
shift
seconds="${FUZZ_SECONDS:-60}"
bin="$build/fuzz"

targets=("$@")
if ((${#targets[@]} == 0)); then
  for f in "$bin"/fuzz_*; do
    [ -x "$f" ] && targets+=("$(basename "$f" | sed 's/^fuzz_//')")
  done
fi
if ((${#targets[@]} == 0)); then
  echo "fuzz: no targets in $bin" >&2
  exit 2
fi

mkdir -p "$bin/crash"
for t in "${targets[@]}"; do
  exe="$bin/fuzz_$t"
  corpus="fuzz/corpus/$t"
  [ -x "$exe" ] || { echo "fuzz: $exe is not built" >&2; exit 2; }
  [ -d "$corpus" ] || { echo "fuzz: $corpus is missing" >&2; exit 2; }
  found="$bin/found/$t"
  mkdir -p "$found"
  # A parser may take a small multiple of its input: one allocation past 64 MiB, or the
  # process past 1 GiB, is a finding. The HTTP target has a server's threads and buffers.
  rss=1024
  malloc=64
  [ "$t" = http_server ] && rss=2048
  # A sealed file's header names its chunk size, up to the format's 64 MiB; a reader that
  # is not over memory reads each chunk into a buffer of that size (plus the tag).
  [ "$t" = artifact_sealed ] && malloc=80
  echo "== $t (${seconds}s)"
  if ! "$exe" "$found" "$corpus" \
      -max_total_time="$seconds" -timeout=25 -rss_limit_mb="$rss" -malloc_limit_mb="$malloc" \
      -max_len=65536 -detect_leaks=1 -print_final_stats=1 \
      -artifact_prefix="$bin/crash/$t-" >"$bin/$t.log" 2>&1; then
    tail -n 60 "$bin/$t.log" >&2
    echo "fuzz: $t failed; the input is in $bin/crash/ (log: $bin/$t.log)" >&2
    exit 1
  fi
  grep -E '^stat::number_of_executed_units|^#[0-9]+.*DONE' "$bin/$t.log" | tail -n 2 || true
done
echo "fuzz: every target ran ${seconds}s without a finding"

#!/usr/bin/env bash
# Runs the tests through CTest in the build folder: scripts/test.sh BUILD JOBS [ctest args...]
# A test that fails gets one more run (these machines are noisy), but a pass on that second
# run is no pass to forget: every such test is listed under a heading of its own at the end,
# since it hides a race or a dependency on the machine's speed.
set -uo pipefail
build="$1" jobs="$2"
shift 2
cd "$build" || exit 2
log=Testing/Temporary/first-run.log
failed=Testing/Temporary/LastTestsFailed.log
mkdir -p Testing/Temporary
rm -f "$failed"

ctest --output-on-failure -j "$jobs" "$@" 2>&1 | tee "$log"
rc=${PIPESTATUS[0]}
summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$summary")
[ -n "$total" ] || total=0
if [ "$rc" -eq 0 ]; then
  exit 0
fi
# A failure that is not a failed test (no tests found, a configuration error) ends here.
if [ ! -s "$failed" ]; then
  exit "$rc"
fi
cut -d: -f2- "$failed" | sort >Testing/Temporary/first-failed.txt

echo
echo "== running the $(wc -l <Testing/Temporary/first-failed.txt) failed tests once more"
# --rerun-failed reads the list CTest just wrote, and writes it again if any fail.
ctest --output-on-failure -j "$jobs" --rerun-failed "$@"
rc2=$?
if [ "$rc2" -ne 0 ] && [ -s "$failed" ]; then
  cut -d: -f2- "$failed" | sort >Testing/Temporary/second-failed.txt
else
  : >Testing/Temporary/second-failed.txt
fi
flaky=$(comm -23 Testing/Temporary/first-failed.txt Testing/Temporary/second-failed.txt)
still=$(wc -l <Testing/Temporary/second-failed.txt)

echo
echo "== Tests that passed only on their second run"
if [ -n "$flaky" ]; then
  sed 's/^/  /' <<<"$flaky"
else
  echo "  (none)"
fi
echo
echo "$((total - still)) passed, $still failed"
if [ "$still" -gt 0 ]; then
  exit 1
fi
exit 0

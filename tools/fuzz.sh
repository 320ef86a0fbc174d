#!/usr/bin/env bash
# Deep fuzzing under AddressSanitizer and UBSan (not part of CI: 10^5 examples take about an hour
# per back end):
#
#   bash tools/fuzz.sh [--examples N] [--seed S] [--jobs J] [back end ...]
#
# runs N random examples (default 100000) of the fuzz test on each back end (default every one),
# drawn from seed S (default a fresh one, printed so a finding can be repeated), J back ends at a
# time (default 1). Each back end's log goes to build/sanitize-address/fuzz/<back end>.log.
set -euo pipefail
cd "$(dirname "$0")/.."

examples=100000 seed="" jobs=1 backends=()
while [ $# -gt 0 ]; do
  case "$1" in
    --examples) examples="$2"; shift ;;
    --seed) seed="$2"; shift ;;
    --jobs) jobs="$2"; shift ;;
    -h|--help) sed -n '2,10p' "$0"; exit 0 ;;
    *) backends+=("$1") ;;
  esac
  shift
done
[ -n "$seed" ] || seed=$(( $(od -An -N4 -tu4 /dev/urandom) ))
[ ${#backends[@]} -gt 0 ] || backends=(StreamQPU StreamSparseQPU StreamBitQPU StreamCliffordQPU StreamConnect)

bash tools/run_sanitized.sh address --no-ctest --collect-only -q tests/test_fuzz.py >/dev/null
logs=build/sanitize-address/fuzz
mkdir -p "$logs"
echo "fuzz: $examples examples per back end, seed $seed, $jobs at a time; logs in $logs"

run_one() {
  local backend="$1" start=$SECONDS status=0
  KX_FUZZ_EXAMPLES="$examples" KX_FUZZ_SEED="$seed" bash tools/run_sanitized.sh address --no-build --no-ctest \
    -o faulthandler_timeout=0 "tests/test_fuzz.py::test_random_streams_and_host_calls_raise_only_runtime_errors[$backend]" \
    >"$logs/$backend.log" 2>&1 || status=$?
  local result="passed"
  [ "$status" = 0 ] || result="FAILED (exit $status)"
  grep -q "1 skipped" "$logs/$backend.log" && result="skipped (not built)"
  echo "fuzz: $backend: $result in $((SECONDS - start)) s"
  return "$status"
}

failed=0
running=0
for backend in "${backends[@]}"; do
  run_one "$backend" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
[ "$failed" = 0 ] && echo "fuzz: every back end passed" || echo "fuzz: failures; see the logs in $logs" >&2
exit "$failed"

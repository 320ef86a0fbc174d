#!/usr/bin/env bash
# Deep fuzzing under AddressSanitizer and UBSan (not part of CI: 10^5 examples take about an hour
# per back end):
#
#   bash tools/fuzz.sh [--examples N] [--chunk C] [--seed S] [--jobs J] [--hang H] [back end ...]
#
# runs N random examples (default 100000) of the fuzz test on each back end (default every one),
# J back ends at a time (default 1), in runs of C examples (default 10000) drawn from the seeds
# S, S+1, ... (S defaults to a fresh seed, printed so that a finding can be repeated). An example
# that takes longer than H seconds (default 120) is a hang: it fails the run, with the stack of
# every thread in the log. A line per finished run shows how far each back end got; its output
# goes to build/sanitize-address/fuzz/<back end>.log.
set -euo pipefail
cd "$(dirname "$0")/.."

examples=100000 chunk=10000 seed="" jobs=1 hang=120 backends=()
while [ $# -gt 0 ]; do
  case "$1" in
    --examples) examples="$2"; shift ;;
    --seed) seed="$2"; shift ;;
    --chunk) chunk="$2"; shift ;;
    --jobs) jobs="$2"; shift ;;
    --hang) hang="$2"; shift ;;
    -h|--help) sed -n '2,13p' "$0"; exit 0 ;;
    *) backends+=("$1") ;;
  esac
  shift
done
[ -n "$seed" ] || seed=$(( $(od -An -N4 -tu4 /dev/urandom) ))
[ ${#backends[@]} -gt 0 ] || backends=(StreamQPU StreamSparseQPU StreamBitQPU StreamCliffordQPU StreamConnect)

bash tools/run_sanitized.sh address --no-ctest --collect-only -q tests/test_fuzz.py >/dev/null
logs=build/sanitize-address/fuzz
mkdir -p "$logs"
echo "fuzz: $examples examples per back end, seed $seed, $jobs at a time, a hang after $hang s; logs in $logs"

run_one() {
  local backend="$1" start=$SECONDS done=0 run=0 n status
  : >"$logs/$backend.log"
  while [ "$done" -lt "$examples" ]; do
    n=$((examples - done < chunk ? examples - done : chunk))
    status=0
    # The test's own per-example watchdog ends a hung run (pytest's would only print the stacks).
    KX_FUZZ_EXAMPLES="$n" KX_FUZZ_SEED="$((seed + run))" KX_FUZZ_HANG="$hang" \
      bash tools/run_sanitized.sh address --no-build --no-ctest -o faulthandler_timeout=0 "tests/test_fuzz.py::test_random_streams_and_host_calls_raise_only_runtime_errors[$backend]" \
      >>"$logs/$backend.log" 2>&1 || status=$?
    if [ "$status" != 0 ]; then
      what="FAILED (exit $status)"
      grep -q "^Timeout (" "$logs/$backend.log" && what="HUNG (an example ran past $hang s)"
      echo "fuzz: $backend: $what in the run of seed $((seed + run)), after $done examples passed"
      return "$status"
    fi
    if tail -n 1 "$logs/$backend.log" | grep -q skipped; then
      echo "fuzz: $backend: skipped (not built)"
      return 0
    fi
    done=$((done + n)) run=$((run + 1))
    echo "fuzz: $backend: $done examples passed (seeds $seed..$((seed + run - 1))), $((SECONDS - start)) s"
  done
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

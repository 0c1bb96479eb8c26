#!/usr/bin/env bash
# Builds the libFuzzer targets (preset `fuzz`, clang with AddressSanitizer and UBSan) and runs
# each for SECONDS (default 20). New inputs go to build/fuzz/corpus/<target>, crashes to
# build/fuzz/artifacts/; copy an input that crashed into tests/fuzz/corpus/<target>/ once it is
# mended, so that the replay tests of `make test` keep it. Longer runs: scripts/fuzz.sh 3600.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-20}"

cmake --preset fuzz --log-level=WARNING >/dev/null
cmake --build --preset fuzz -j "${JOBS:-2}"

status=0
for target in config infer_log throughput_csv stress_csv; do
  corpus="build/fuzz/corpus/$target"
  artifacts="build/fuzz/artifacts/$target/"
  mkdir -p "$corpus" "$artifacts"
  echo "fuzzing $target for $seconds s"
  if ! "build/fuzz/tests/fuzz/${target}_fuzzer" -max_total_time="$seconds" -timeout=10 \
      -rss_limit_mb=4096 -print_final_stats=0 -artifact_prefix="$artifacts" \
      "$corpus" "tests/fuzz/corpus/$target" 2>"build/fuzz/$target.log"; then
    echo "$target: the fuzzer found a fault; see build/fuzz/$target.log and $artifacts"
    tail -n 40 "build/fuzz/$target.log"
    status=1
  else
    grep -E '^Done|#[0-9]+.*DONE' "build/fuzz/$target.log" | tail -n 1 || true
  fi
done
exit "$status"

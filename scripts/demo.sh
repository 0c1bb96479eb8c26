#!/usr/bin/env bash
# Runs the tests the installed example configuration selects on the simulated default host, as
# a user would, and leaves the reports in ./demo (summary.json, summary.html,
# integration_tool_reports/, the log).
set -euo pipefail

build_dir=$(cd "${1:-build/default}" && pwd)
stage="$build_dir/stage"
out="$(pwd)/demo"
# At 100 a busy machine can fork the throughput test's tools a whole 3-second run apart in
# virtual time; 25 keeps them together and the battery at about two minutes.
time_scale="${QIT_DEMO_TIME_SCALE:-25}"

mkdir -p "$out"
cd "$out"
status=0
"$stage/bin/quarvelsim" --time-scale "$time_scale" -- \
  "$stage/bin/quarvel_accelerator_integration_tool" \
  "$stage/etc/quarvel_accelerator_integration_tool/input.json" || status=$?

echo
echo "Reports left in $out:"
ls -1A "$out"
exit "$status"

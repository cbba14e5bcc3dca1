#!/usr/bin/env bash
# run.sh <target binary> <seed folder>: runs one fuzz target over its seeds and then mutates them.
# With FUZZ_SECONDS set it fuzzes for that long; without it (a plain `ctest` in the fuzz build) it
# makes a short run with a fixed random seed, so the same tree gives the same verdict every time.
# New inputs go to a work folder (FUZZ_WORK, or a temporary one), never into the committed seeds;
# a finding is written to FUZZ_FINDINGS (./findings) and fails the run.
set -euo pipefail
bin=$1
seeds=$2
name=$(basename "$bin")
if [ -n "${FUZZ_SECONDS:-}" ]; then
  limits=(-max_total_time="$FUZZ_SECONDS")
else
  limits=(-seed=1 -runs="${FUZZ_RUNS:-20000}" -max_total_time=20)
fi
if [ -n "${FUZZ_WORK:-}" ]; then
  work=$FUZZ_WORK/$name
  mkdir -p "$work"
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$seeds"
findings=${FUZZ_FINDINGS:-$PWD/findings}/$name
mkdir -p "$findings"
"$bin" "${limits[@]}" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$findings/" "$work" "$seeds"

#!/usr/bin/env bash
# Runs every fuzz target of a PPP_FUZZ build: first its seed and regression inputs
# (tests/fuzz/corpus/<target>/), then new inputs until the run limit. New inputs that reach new
# code are kept in BUILD/fuzz-corpus/<target>/ for later runs; an input that fails a target is
# written to BUILD/fuzz-findings/ and the script fails.
#
#   tests/fuzz/run-fuzzers.sh BUILD [libFuzzer option...]
#
# Default options: -runs=20000 -max_total_time=30 (per target). A longer local run:
#   tests/fuzz/run-fuzzers.sh build-fuzz -max_total_time=300
# Only some targets: PPP_FUZZ_TARGETS="caster_login d9s_messages" tests/fuzz/run-fuzzers.sh ...
set -uo pipefail
cd "$(dirname "$0")/../.."
build=${1:?usage: $0 BUILD [libFuzzer option...]}
shift
options=("$@")
[ ${#options[@]} -gt 0 ] || options=(-runs=20000 -max_total_time=30)

targets=${PPP_FUZZ_TARGETS:-$(ls tests/fuzz/corpus)}
findings=$build/fuzz-findings
mkdir -p "$findings" "$build/fuzz-logs"
failed=0
for t in $targets; do
  bin=$build/tests/fuzz/fuzz_$t
  if [ ! -x "$bin" ]; then
    echo "fuzz_$t: not built" >&2
    failed=1
    continue
  fi
  work=$build/fuzz-corpus/$t
  log=$build/fuzz-logs/$t.log
  mkdir -p "$work"
  start=$(date +%s)
  if "$bin" -close_fd_mask=1 -timeout=30 -rss_limit_mb=2048 -max_len=8192 \
      -artifact_prefix="$findings/$t-" "${options[@]}" "$work" "tests/fuzz/corpus/$t" >"$log" 2>&1; then
    echo "fuzz_$t: $(grep -E '^#[0-9]+' "$log" | tail -n 1) ($(($(date +%s) - start)) s)"
  else
    echo "fuzz_$t: FAILED, log $log; last lines:" >&2
    tail -n 60 "$log" >&2
    failed=1
  fi
done
exit $failed

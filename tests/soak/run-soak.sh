#!/usr/bin/env bash
# Runs the field-day soak of a build tree for a number of real minutes (default 5; the clock of
# the service runs 50 times faster, so 5 minutes are about 4 hours of service time).
#   tests/soak/run-soak.sh build           # as CI runs it
#   tests/soak/run-soak.sh build 120       # a longer local run: 2 hours, about 100 h of service
#   PPP_SOAK_SEED=1234 tests/soak/run-soak.sh build 5   # repeats a run's random schedule
# It needs root (a private /tmp for the fixed pipe paths, a small file system for the records).
set -euo pipefail
build=${1:-build}
minutes=${2:-5}
PPP_SOAK_SECONDS=$((minutes * 60)) exec "$build/tests/soak/field_day_soak" --gtest_brief=1

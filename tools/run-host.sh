#!/usr/bin/env bash
# Builds the library and runs the example host with the reference engine on its embedded
# defaults: a real observation recording is written into the observation pipe (10 blocks of
# 1024 bytes a second) and whatever the engine returns on the two result pipes is printed.
# PPP_HOST_FEED names another recording (empty: feed nothing). Extra arguments go to the host
# (see `build/tools/ppp_host --help`).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"${PPP_JOBS:-2}" --target ppp_host
feed=${PPP_HOST_FEED-tests/data/obs/rtklib_GMSD7_20121014.rtcm3}
args=(--seconds "${PPP_HOST_SECONDS:-10}")
if [ -n "$feed" ]; then args+=(--feed "$feed"); fi
exec build/tools/ppp_host "${args[@]}" "$@"

#!/usr/bin/env bash
# Builds the library and runs the example host with the reference engine on its embedded
# defaults. Extra arguments go to the host (see `build/tools/ppp_host --help`).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"${PPP_JOBS:-2}" --target ppp_host
exec build/tools/ppp_host --seconds "${PPP_HOST_SECONDS:-10}" "$@"

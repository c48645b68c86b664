#!/usr/bin/env bash
# Cross-builds the library for 32-bit ARM, then builds it and runs every test: once as a plain
# build with warnings as errors, once under AddressSanitizer and UndefinedBehaviorSanitizer.
# Last, when clang's libFuzzer is present, a bounded run of every fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${PPP_JOBS:-2}

# The receiver is 32-bit ARM: the library, the engines and the host must build there too, and the
# record layouts are checked at compile time on that target.
if command -v arm-linux-gnueabihf-g++ >/dev/null; then
  cmake -S . -B build-arm -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake \
    -DCMAKE_BUILD_TYPE=Release -DPPP_WERROR=ON -DPPP_BUILD_TESTS=OFF
  cmake --build build-arm -j"$jobs" --target qevppp ppp_reference_engine ppp_test_engine ppp_host
else
  echo "arm-linux-gnueabihf-g++ not found: skipping the 32-bit ARM build" >&2
fi

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPPP_WERROR=ON
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"
if [ "${PPP_SKIP_INSTALL:-0}" != 1 ]; then tools/check-install.sh build build-arm; fi

if [ "${PPP_SKIP_SANITIZE:-0}" != 1 ]; then
  cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DPPP_WERROR=ON -DPPP_SANITIZE=ON
  cmake --build build-asan -j"$jobs"
  ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build-asan --output-on-failure -j"$jobs"
fi

# True when clang can link a libFuzzer binary with the sanitizers.
fuzzer_ready() {
  command -v clang++ >/dev/null || return 1
  local dir rc
  dir=$(mktemp -d)
  printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char *, unsigned long) { return 0; }\n' \
    >"$dir/probe.cpp"
  clang++ -fsanitize=fuzzer,address,undefined "$dir/probe.cpp" -o "$dir/probe" 2>/dev/null
  rc=$?
  rm -rf "$dir"
  return $rc
}

# The parsers of outside input under libFuzzer: each target replays its seed and regression
# inputs, then tries new inputs (20000 or 30 s, whichever ends first).
if [ "${PPP_SKIP_FUZZ:-0}" != 1 ]; then
  if fuzzer_ready; then
    cmake -S . -B build-fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPPP_WERROR=ON -DPPP_FUZZ=ON
    cmake --build build-fuzz -j"$jobs" --target ppp_fuzzers
    tests/fuzz/run-fuzzers.sh build-fuzz
  else
    echo "clang with libFuzzer not found: skipping the fuzz targets" >&2
  fi
fi

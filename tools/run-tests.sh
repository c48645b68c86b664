#!/usr/bin/env bash
# Builds the library and runs every test, stage by stage, and prints how long each stage took:
#   native    plain build with warnings as errors, every test            (PPP_SKIP_NATIVE=1)
#   sanitize  the same under AddressSanitizer and UndefinedBehaviorSanitizer (PPP_SKIP_SANITIZE=1)
#   tsan      the same under ThreadSanitizer                              (PPP_SKIP_TSAN=1)
#   arm       32-bit ARM cross-build, every test under qemu-arm          (PPP_SKIP_ARM=1)
#   arm-asan  the ARM tests under AddressSanitizer and UBSan, no leak check (PPP_SKIP_ARM_SANITIZE=1)
#   install   install trees, packages, tools and the demo (tools/check-install.sh) (PPP_SKIP_INSTALL=1)
#   soak      the field-day soak, bounded to 5 minutes                   (PPP_SKIP_SOAK=1)
#   fuzz      every fuzz target for a bounded run, when clang's libFuzzer is present (PPP_SKIP_FUZZ=1)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${PPP_JOBS:-2}
cmake_args=(-DPPP_WERROR=ON)
if command -v ccache >/dev/null; then
  cmake_args+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

stage_times=()
report_times() {
  local t
  echo "=== stage times"
  for t in "${stage_times[@]}"; do echo "  $t"; done
}
trap report_times EXIT

# stage <name> <skip-variable> <function>: runs the function unless the variable is 1, timed.
stage() {
  local name=$1 skip=$2 fn=$3 start=$SECONDS
  if [ "${!skip:-0}" = 1 ]; then
    stage_times+=("$(printf '%-9s skipped (%s=1)' "$name" "$skip")")
    return
  fi
  echo "=== stage $name"
  "$fn"
  stage_times+=("$(printf '%-9s %2d min %02d s' "$name" $(((SECONDS - start) / 60)) \
    $(((SECONDS - start) % 60)))")
}

# build <dir> <cmake arguments...>: configures and builds one tree.
build() {
  local dir=$1
  shift
  cmake -S . -B "$dir" "${cmake_args[@]}" "$@"
  cmake --build "$dir" -j"$jobs"
}

native() {
  build build -DCMAKE_BUILD_TYPE=RelWithDebInfo
  ctest --test-dir build --output-on-failure -j"$jobs"
}

sanitize() {
  build build-asan -DCMAKE_BUILD_TYPE=Debug -DPPP_SANITIZE=ON
  ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build-asan --output-on-failure -j"$jobs"
}

tsan() {
  build build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPPP_TSAN=ON
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/tsan.supp" \
    ctest --test-dir build-tsan --output-on-failure -j"$jobs"
}

# The receiver is 32-bit ARM: the library, the engines, the host and every test build for it, the
# record layouts are checked at compile time there, and the tests run under qemu-arm.
arm_ready() {
  if ! command -v arm-linux-gnueabihf-g++ >/dev/null || ! command -v qemu-arm >/dev/null; then
    echo "arm-linux-gnueabihf-g++ or qemu-arm not found (Debian: g++-arm-linux-gnueabihf," \
      "qemu-user): cannot build or run the ARM tests" >&2
    return 1
  fi
}

arm() {
  arm_ready
  build build-arm -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo
  tools/run-arm-tests.sh build-arm -j"$jobs"
}

# LeakSanitizer needs ptrace, which the emulator does not offer: no leak check on ARM (the native
# sanitizer stage checks leaks).
arm_sanitize() {
  arm_ready
  build build-arm-asan -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake \
    -DCMAKE_BUILD_TYPE=Debug -DPPP_SANITIZE=ON
  ASAN_OPTIONS=detect_leaks=0 tools/run-arm-tests.sh build-arm-asan -j"$jobs"
}

# What integrators get: install trees, packages, the tools and the demo.
install_check() {
  tools/check-install.sh build build-arm
}

soak() {
  [ -x build/tests/soak/field_day_soak ] || build build -DCMAKE_BUILD_TYPE=RelWithDebInfo
  tests/soak/run-soak.sh build "${PPP_SOAK_MINUTES:-5}"
}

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
fuzz() {
  if ! fuzzer_ready; then
    echo "clang with libFuzzer not found: skipping the fuzz targets" >&2
    return
  fi
  cmake -S . -B build-fuzz "${cmake_args[@]}" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPPP_FUZZ=ON
  cmake --build build-fuzz -j"$jobs" --target ppp_fuzzers
  tests/fuzz/run-fuzzers.sh build-fuzz
}

stage native PPP_SKIP_NATIVE native
stage sanitize PPP_SKIP_SANITIZE sanitize
stage tsan PPP_SKIP_TSAN tsan
stage arm PPP_SKIP_ARM arm
stage arm-asan PPP_SKIP_ARM_SANITIZE arm_sanitize
stage install PPP_SKIP_INSTALL install_check
stage soak PPP_SKIP_SOAK soak
stage fuzz PPP_SKIP_FUZZ fuzz

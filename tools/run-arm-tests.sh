#!/usr/bin/env bash
# Runs the tests of a 32-bit ARM build tree on this machine under qemu-arm: the ARM toolchain file
# makes ctest start every test binary through the emulator.
#
# Death tests start their test binary again, and some tests start ARM helper programs; the kernel
# runs those only when binfmt_misc knows qemu-arm. This script registers it in a binfmt_misc of its
# own inside a user and mount namespace (Linux 6.7 or newer), so nothing changes for the rest of
# the machine. Where that is refused, the tests run under plain emulation and the few that need
# to start an ARM binary skip with the reason.
#
# Usage: tools/run-arm-tests.sh <build-dir> [ctest arguments...]
set -euo pipefail
build=$1
shift
export QEMU_LD_PREFIX=${QEMU_LD_PREFIX:-/usr/arm-linux-gnueabihf}
qemu=$(command -v qemu-arm) || {
  echo "qemu-arm not found (Debian: qemu-user): cannot run the ARM tests" >&2
  exit 1
}
binfmt=/proc/sys/fs/binfmt_misc
# 32-bit little-endian ARM executables and shared objects (e_machine 40).
magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x28\x00'
mask='\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'

refused=""
if [ -e "$binfmt/qemu-arm" ] && grep -q '^enabled' "$binfmt/qemu-arm"; then
  echo "binfmt_misc already runs ARM binaries under qemu-arm"
elif [ "${PPP_ARM_NAMESPACE:-0}" != 1 ]; then
  if unshare --user --map-root-user --mount true 2>/dev/null; then
    PPP_ARM_NAMESPACE=1 exec unshare --user --map-root-user --mount "$0" "$build" "$@"
  fi
  refused="user namespaces are refused here"
elif ! mount -t binfmt_misc binfmt_misc "$binfmt" 2>/dev/null; then
  refused="this kernel mounts no binfmt_misc inside a user namespace (Linux 6.7 or newer does)"
elif ! printf ':qemu-arm:M::%s:%s:%s:' "$magic" "$mask" "$qemu" >"$binfmt/register"; then
  refused="the private binfmt_misc refused to register qemu-arm"
else
  echo "qemu-arm registered in a private binfmt_misc: death tests and ARM helper programs run"
fi
if [ -n "$refused" ]; then
  echo "NOTE: $refused. The tests run under plain emulation; death tests and the" \
    "traced ARM helper program skip with the reason." >&2
  export PPP_TEST_NO_REEXEC=1
fi
exec ctest --test-dir "$build" --output-on-failure "$@"

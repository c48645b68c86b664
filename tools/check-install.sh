#!/usr/bin/env bash
# Checks what integrators get: `cmake --install` into a temporary prefix and into a 32-bit ARM
# staging sysroot, a small C program built against each with pkg-config and with
# find_package(qevppp CONFIG) (run natively, and under qemu-arm when present), the Debian
# packages (amd64 and armhf) with their contents, dependencies and ldconfig trigger, and the
# demo: with str2str installed, tools/run-host.sh must show SSR frames counted by the reference
# engine within 15 s of Start.
#
# Usage: tools/check-install.sh [NATIVE_BUILD_DIR [ARM_BUILD_DIR]]   (default: build build-arm)
# The native build directory must be configured already (tools/run-tests.sh does it); the ARM
# one is configured here with the toolchain file when missing. Without arm-linux-gnueabihf-gcc
# the ARM half is skipped with a message.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
native=${1:-build}
arm=${2:-build-arm}
jobs=${PPP_JOBS:-2}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
    echo "check-install: FAILED: $*" >&2
    exit 1
}
step() { echo "== check-install: $*"; }

# The files every install must hold (relative to the prefix; LIBDIR as given).
check_tree() {
    local root=$1 libdir=$2
    for f in include/qevppp/service/qev_ppp_service.h include/qevppp/util/ppp_export.h \
        include/qevppp/caster/ppp_ntrip.h include/qevppp/lband/ppp_lband.h \
        include/qevppp/engine/ppp_engine.h "$libdir/libqevppp.so.1" "$libdir/libqevppp.so" \
        "$libdir/libppp_reference_engine.so.1" "$libdir/pkgconfig/qevppp.pc" \
        "$libdir/pkgconfig/qevppp-reference-engine.pc" "$libdir/cmake/qevppp/qevpppConfig.cmake" \
        "$libdir/cmake/qevppp/qevpppTargets.cmake" bin/ppp-caster bin/ppp-lband bin/ppp_host; do
        [ -e "$root/$f" ] || fail "$root/$f missing"
    done
    local soname
    soname=$(readelf -d "$root/$libdir/libqevppp.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
    [ "$soname" = libqevppp.so.1 ] || fail "SONAME of libqevppp.so is '$soname'"
    [ -f "$root/$libdir/libqevppp.so.$(sed -n 's/^Version: //p' "$root/$libdir/pkgconfig/qevppp.pc")" ] ||
        fail "libqevppp.so.<version> missing"
}

# Builds the consumer with pkg-config and with find_package. $1 = C compiler, $2 = pkg-config
# environment ("VAR=value ..."), $3... = extra CMake arguments. Leaves $work/pc-consumer and
# $work/cm/consumer.
build_consumers() {
    local cc=$1 pcenv=$2
    shift 2
    local flags
    flags=$(env $pcenv pkg-config --cflags --libs qevppp qevppp-reference-engine)
    # shellcheck disable=SC2086
    "$cc" -std=c11 -Wall -Wextra -Werror "$src/tests/install/consumer/consumer.c" $flags \
        ${CONSUMER_LDFLAGS:-} -o "$work/pc-consumer" || fail "pkg-config consumer does not build"
    rm -rf "$work/cm"
    cmake -S "$src/tests/install/consumer" -B "$work/cm" -DCMAKE_C_COMPILER="$cc" "$@" >/dev/null ||
        fail "find_package(qevppp) consumer does not configure"
    cmake --build "$work/cm" >/dev/null || fail "find_package(qevppp) consumer does not build"
}

run_consumer() {
    local out
    out=$("$@") || fail "consumer failed: $out"
    case $out in *"base64 and crc ok"*) echo "   ${out##*$'\n'}" ;; *) fail "consumer said: $out" ;; esac
}

# ---- native: a temporary prefix ----
step "native install into a temporary prefix"
cmake --build "$native" -j"$jobs" --target qevppp ppp_reference_engine ppp-caster ppp-lband ppp_host
prefix=$work/prefix
cmake --install "$native" --prefix "$prefix" >/dev/null
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$native/CMakeCache.txt")
check_tree "$prefix" "$libdir"
grep -q "^prefix=$prefix\$" "$prefix/$libdir/pkgconfig/qevppp.pc" || fail "qevppp.pc prefix"
"$prefix/bin/ppp-caster" --help | grep -q "Exit status" || fail "installed ppp-caster --help"
"$prefix/bin/ppp-lband" --help | grep -q "Exit status" || fail "installed ppp-lband --help"

step "native consumer, pkg-config and find_package"
CONSUMER_LDFLAGS="-Wl,-rpath,$prefix/$libdir" \
    build_consumers cc "PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig" -DCMAKE_PREFIX_PATH="$prefix"
run_consumer "$work/pc-consumer"
run_consumer "$work/cm/consumer"

# ---- the demo ----
step "demo: tools/run-host.sh with a local caster"
if command -v str2str >/dev/null; then
    PPP_HOST_SECONDS=15 tools/run-host.sh >"$work/demo.txt" 2>&1 || fail "run-host.sh: $(tail "$work/demo.txt")"
    # Status lines: "[  12 s] state 3002 | obs ... | SSR 294 B/s, 6 RTCM3 frames | ...".
    first=$(sed -n 's/^\[ *\([0-9]*\) s\].*SSR .*, \([1-9][0-9]*\) RTCM3 frames.*/\1/p' "$work/demo.txt" | head -1)
    [ -n "$first" ] && [ "$first" -le 15 ] || fail "no SSR frames within 15 s of Start: $(cat "$work/demo.txt")"
    echo "   SSR frames counted $first s after Start"
else
    echo "   str2str not found (Debian package rtklib): demo check skipped"
fi

# ---- Debian packages ----
# $1 build dir, $2 architecture.
check_debs() {
    local dir=$1 arch=$2 out=$work/deb-$2
    rm -rf "$out" && mkdir -p "$out"
    (cd "$dir" && cpack -G DEB -B "$out" >/dev/null) || fail "cpack in $dir"
    local version
    version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$dir/CMakeCache.txt")
    local rt="$out/libqevppp1_${version}_$arch.deb" dev="$out/libqevppp-dev_${version}_$arch.deb"
    local tools="$out/qevppp-tools_${version}_$arch.deb"
    for deb in "$rt" "$dev" "$tools"; do
        [ -f "$deb" ] || fail "$(basename "$deb") not built ($(ls "$out"))"
        [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "$deb: architecture"
    done
    # Listings go to files first: grep -q ending early must not break dpkg-deb's pipe.
    dpkg-deb -c "$rt" >"$out/rt.txt"
    dpkg-deb -c "$dev" >"$out/dev.txt"
    dpkg-deb -c "$tools" >"$out/tools.txt"
    dpkg-deb --ctrl-tarfile "$rt" | tar -x -C "$out" ./triggers ./shlibs
    local multiarch
    multiarch=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$dir/CMakeCache.txt")
    grep -q "/usr/$multiarch/libqevppp.so.1\$\|/usr/$multiarch/libqevppp.so.1 ->" "$out/rt.txt" ||
        fail "runtime package lacks libqevppp.so.1"
    grep -q "libppp_reference_engine.so.1" "$out/rt.txt" || fail "runtime package lacks the engine"
    if grep -q "include/\|\.pc\$\|libqevppp.so ->" "$out/rt.txt"; then
        fail "runtime package holds development files"
    fi
    grep -q "^activate-noawait ldconfig" "$out/triggers" ||
        fail "runtime package has no ldconfig trigger"
    grep -q "^libqevppp 1 libqevppp1" "$out/shlibs" ||
        fail "runtime package has no shlibs entry"
    dpkg-deb -f "$rt" Depends | grep -q "libc6" || fail "runtime package does not depend on libc6"
    for f in include/qevppp/service/qev_ppp_service.h pkgconfig/qevppp.pc \
        cmake/qevppp/qevpppConfig.cmake "libqevppp.so ->"; do
        grep -q -- "$f" "$out/dev.txt" || fail "dev package lacks $f"
    done
    dpkg-deb -f "$dev" Depends | grep -q "libqevppp1 (= $version)" || fail "dev package Depends"
    for f in usr/bin/ppp-caster usr/bin/ppp-lband usr/bin/ppp_host; do
        grep -q "$f" "$out/tools.txt" || fail "tools package lacks $f"
    done
    dpkg-deb -f "$tools" Depends | grep -q "libqevppp1 (= $version)" || fail "tools package Depends"
    dpkg-deb -x "$tools" "$out/x"
    file -L "$out/x/usr/bin/ppp-caster" >"$out/file.txt"
    grep -q "$([ "$arch" = armhf ] && echo ARM || echo x86-64)" "$out/file.txt" ||
        fail "ppp-caster is not $arch"
    echo "   $(cd "$out" && ls ./*.deb | tr '\n' ' ')"
}

step "Debian packages for $(dpkg --print-architecture)"
check_debs "$native" "$(dpkg --print-architecture)"

# ---- 32-bit ARM: a staging sysroot ----
if ! command -v arm-linux-gnueabihf-gcc >/dev/null; then
    echo "check-install: arm-linux-gnueabihf-gcc not found: skipping the ARM install" >&2
    exit 0
fi
step "ARM build installed into a staging sysroot"
if [ -f "$arm/CMakeCache.txt" ]; then
    cmake -S . -B "$arm" -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
else
    cmake -S . -B "$arm" -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake \
        -DCMAKE_BUILD_TYPE=Release -DPPP_WERROR=ON -DPPP_BUILD_TESTS=OFF \
        -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
fi
cmake --build "$arm" -j"$jobs" --target qevppp ppp_reference_engine ppp-caster ppp-lband ppp_host
# The staging sysroot stands for the board's root file system: the target's C and C++ runtime
# (from the cross toolchain) and our install.
sysroot=$work/sysroot
mkdir -p "$sysroot/usr/lib/arm-linux-gnueabihf"
cp -a /usr/arm-linux-gnueabihf/lib/. "$sysroot/usr/lib/arm-linux-gnueabihf/"
DESTDIR=$sysroot cmake --install "$arm" >/dev/null
armlib=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$arm/CMakeCache.txt")
check_tree "$sysroot/usr" "$armlib"
grep -q "^prefix=/usr\$" "$sysroot/usr/$armlib/pkgconfig/qevppp.pc" || fail "ARM qevppp.pc prefix"

step "ARM consumer against the staging sysroot, pkg-config and find_package"
CONSUMER_LDFLAGS="--sysroot=$sysroot" build_consumers arm-linux-gnueabihf-gcc \
    "PKG_CONFIG_SYSROOT_DIR=$sysroot PKG_CONFIG_LIBDIR=$sysroot/usr/$armlib/pkgconfig" \
    -DCMAKE_TOOLCHAIN_FILE="$src/cmake/arm-linux-gnueabihf.cmake" -DCMAKE_SYSROOT="$sysroot"
for exe in "$work/pc-consumer" "$work/cm/consumer"; do
    file "$exe" | grep -q "ARM" || fail "$exe is not an ARM program"
done
if command -v qemu-arm >/dev/null; then
    for exe in "$work/pc-consumer" "$work/cm/consumer"; do
        run_consumer env QEMU_LD_PREFIX=/usr/arm-linux-gnueabihf \
            LD_LIBRARY_PATH="$sysroot/usr/$armlib" qemu-arm "$exe"
    done
else
    echo "   qemu-arm not found: the ARM consumers are built, not run"
fi

step "Debian packages for armhf"
check_debs "$arm" armhf
step "all install checks passed"

# Cross-build for the receiver's 32-bit ARM Linux (Debian's arm-linux-gnueabihf toolchain).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# Tests run on this machine under user-mode emulation: ctest starts every test binary through
# qemu-arm with the target's C library as its root (Debian's qemu-user).
find_program(PPP_QEMU_ARM qemu-arm)
if(PPP_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PPP_QEMU_ARM} -L /usr/arm-linux-gnueabihf)
endif()

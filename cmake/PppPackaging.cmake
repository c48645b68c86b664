# Debian packages (`cpack -G DEB` in a build tree), one per install component:
#   libqevppp1      runtime: the service library and the reference engine;
#   libqevppp-dev   headers, library links, pkg-config and CMake package files;
#   qevppp-tools    ppp-caster, ppp-lband and the example host ppp_host.
# The architecture follows the compiler's target (amd64, or armhf with the ARM toolchain file).
# Dependencies are stated, not computed: dpkg-shlibdeps cannot see a cross sysroot's libraries.
# The runtime package registers its libraries through the ldconfig trigger and a shlibs file.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(arm|armv7.*)$")
  set(PPP_DEB_ARCH armhf)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(PPP_DEB_ARCH arm64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$")
  set(PPP_DEB_ARCH amd64)
else()
  set(PPP_DEB_ARCH ${CMAKE_SYSTEM_PROCESSOR})
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qevppp)
set(CPACK_PACKAGE_VENDOR "qevppp")
set(CPACK_PACKAGE_CONTACT "qevppp maintainers <qevppp@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "PPP service library for an embedded GNSS receiver")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL runtime dev tools)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${PPP_DEB_ARCH})
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(PPP_DEB_VERSION "${PROJECT_VERSION}")
set(PPP_DEB_LIBC "libc6 (>= 2.34), libgcc-s1, libstdc++6 (>= 6)")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libqevppp1)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "${PPP_DEB_LIBC}")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/triggers)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "PPP service library for an embedded GNSS receiver\n The service library libqevppp and the reference solution engine.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libqevppp-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libqevppp1 (= ${PPP_DEB_VERSION})")
set(CPACK_COMPONENT_DEV_DESCRIPTION
  "PPP service library: development files\n C headers, pkg-config files (qevppp, qevppp-reference-engine) and the CMake package (find_package(qevppp CONFIG)).")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME qevppp-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libqevppp1 (= ${PPP_DEB_VERSION}), ${PPP_DEB_LIBC}")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
  "PPP service library: command-line tools\n ppp-caster (caster source table and stream), ppp-lband (L-band module information, firmware update, corrections) and the example host ppp_host.")

include(CPack)

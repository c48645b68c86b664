# What `cmake --install` puts in place, by component:
#   runtime: libqevppp.so.1 and the reference engine libppp_reference_engine.so.1;
#   dev:     the public C headers under include/qevppp/<subsystem>/, the unversioned library
#            links, qevppp.pc and qevppp-reference-engine.pc, and the CMake package
#            (find_package(qevppp CONFIG): qevppp::qevppp, qevppp::reference_engine);
#   tools:   ppp-caster, ppp-lband and the example host ppp_host (installed by tools/).
# The service library leaves the six engine functions to the engine the host links beside it,
# so a host links qevppp and one engine (the reference engine, or the vendor's).
include(CMakePackageConfigHelpers)

set(PPP_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/qevppp)

install(TARGETS qevppp ppp_reference_engine EXPORT qevpppTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev)

# Headers keep their subsystem folder: they include each other as "util/ppp_export.h".
foreach(header ${PPP_PUBLIC_HEADERS})
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${header})
  get_filename_component(sub ${rel} DIRECTORY)
  install(FILES ${header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qevppp/${sub} COMPONENT dev)
endforeach()

install(EXPORT qevpppTargets NAMESPACE qevppp:: DESTINATION ${PPP_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(cmake/install/qevpppConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/qevpppConfig.cmake INSTALL_DESTINATION ${PPP_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/qevpppConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/qevpppConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/qevpppConfigVersion.cmake
  DESTINATION ${PPP_CMAKE_DIR} COMPONENT dev)

# pkg-config files with paths relative to ${prefix}, so PKG_CONFIG_SYSROOT_DIR works for a
# staging sysroot. The prefix is the one in effect when installing (`cmake --install --prefix`,
# or /usr in the packages), so the file is completed by the install step itself.
foreach(pc qevppp qevppp-reference-engine)
  set(PPP_PC_PREFIX "@PPP_PC_PREFIX@")
  configure_file(cmake/install/${pc}.pc.in ${CMAKE_CURRENT_BINARY_DIR}/pc/${pc}.pc.in @ONLY)
  install(CODE "
    set(PPP_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    configure_file(\"${CMAKE_CURRENT_BINARY_DIR}/pc/${pc}.pc.in\"
      \"${CMAKE_CURRENT_BINARY_DIR}/pc/${pc}.pc\" @ONLY)" COMPONENT dev)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/pc/${pc}.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
endforeach()

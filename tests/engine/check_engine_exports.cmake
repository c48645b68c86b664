# The reference engine library defines exactly the six engine functions and nothing else.
include(${CMAKE_CURRENT_LIST_DIR}/../support/dynamic_symbols.cmake)
ppp_dynamic_symbols(${LIB} "[A-Za-z]" actual)
set(expected CtrlPPPSolService InitPPPSolService LoadPPPSolServiceData ShowPPPSolServiceSDKVer
             StartPPPSolService StopPPPSolService)
if(NOT actual STREQUAL expected)
  message(FATAL_ERROR "reference engine exports differ\n  exported: ${actual}\n  expected: ${expected}")
endif()

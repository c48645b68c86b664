# Runs TEST_BIN under strace and fails when any process was started besides TEST_BIN itself.
# EMULATOR (space-separated) runs a cross-built TEST_BIN: strace then follows the emulator, which
# loads the test binary without an execve of its own, so one execve is still the whole count.
find_program(STRACE strace)
if(NOT STRACE)
  message("SKIPPED: strace is not installed, so process starts cannot be traced")
  return()
endif()
separate_arguments(emulator UNIX_COMMAND "${EMULATOR}")
execute_process(
  COMMAND ${STRACE} -f -qq -e trace=execve -o ${TRACE_FILE} ${emulator} ${TEST_BIN}
          --gtest_filter=-*RealDu*:*RealRm*
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(err MATCHES "strace: [^\n]*ptrace")
  message("SKIPPED: strace cannot trace here: ${err}")
  return()
endif()
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the traced tests failed (${rc}):\n${out}\n${err}")
endif()
file(STRINGS ${TRACE_FILE} calls REGEX "execve\\(")
list(LENGTH calls count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "processes were started:\n${calls}")
endif()
message("only the test binary was started; tests:\n${out}")

# Run at every build (cmake -P): writes the version of the source tree, as
# git describe gives it, to OUTPUT as the macro EGRESS_VERSION. The file is
# rewritten only when the version changed, so nothing is rebuilt otherwise.
#   cmake -DSOURCE_DIR=... -DOUTPUT=... -P version.cmake
execute_process(
  COMMAND git describe --tags --always --dirty
  WORKING_DIRECTORY "${SOURCE_DIR}"
  OUTPUT_VARIABLE version
  OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE status
  ERROR_QUIET)
if(NOT status EQUAL 0 OR version STREQUAL "")
  set(version "unknown")  # not a git checkout
endif()
set(content "#define EGRESS_VERSION \"${version}\"\n")
set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL content)
  file(WRITE "${OUTPUT}" "${content}")
endif()

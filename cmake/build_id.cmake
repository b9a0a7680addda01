# Writes OUTPUT, a header with the build's identity, at build time: KVT_BUILD
# is `git describe --always --dirty` of the source tree, or "unknown" outside
# a git checkout. The file is rewritten only when that changes, so an
# unchanged tree rebuilds nothing.
execute_process(
  COMMAND git -C ${SOURCE_DIR} describe --always --dirty
  OUTPUT_VARIABLE build OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_QUIET RESULT_VARIABLE failed)
if(failed OR build STREQUAL "")
  set(build unknown)
endif()
set(text "#define KVT_BUILD \"${build}\"\n")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUTPUT} "${text}")
endif()

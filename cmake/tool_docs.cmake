# Writes what kvt says of itself into DIR at build time: its manual page
# kvt.1 (kvt --man) and its completion for bash (kvt.bash) and zsh (_kvt),
# all from the tool's own option tables. EMULATOR runs a cross-built kvt.
foreach(doc "kvt.1;--man" "kvt.bash;--completion;bash" "_kvt;--completion;zsh")
  list(POP_FRONT doc file)
  execute_process(COMMAND ${EMULATOR} ${TOOL} ${doc} OUTPUT_FILE ${DIR}/${file}
                  RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "${TOOL} ${doc} failed: ${failed}")
  endif()
endforeach()

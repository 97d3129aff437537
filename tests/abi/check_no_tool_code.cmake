# The shared library holds the library's layers only: no function of the
# tool's layers (the service, hooks, stop signals, the terminal, the hive's
# listing) is in its symbol table, exported or not.
execute_process(COMMAND nm -C ${LIB} OUTPUT_VARIABLE out RESULT_VARIABLE rc ERROR_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIB}")
endif()
string(REGEX MATCHALL "[^\n]*(qor::cli::|qor::env::proc::|qor::env::console::|qor::env::hive::list|qor::regedit::list)[^\n]*" tool "${out}")
if(tool)
  message(FATAL_ERROR "tool-only code in ${LIB}:\n${tool}")
endif()

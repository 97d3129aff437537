# Compiles every public header on its own, as the first and only include of
# a translation unit, with the strict flags of an old C or C++ standard
# (C89, C++98): a header that leans on another's include, or on a newer
# language, fails here. Usage: cmake -DCC=compiler -DLANG=c|c++ -DSTD=c89
# -DINCLUDE=dir -DWORK=dir -P check_headers_alone.cmake
cmake_minimum_required(VERSION 3.25)
file(GLOB headers RELATIVE ${INCLUDE} ${INCLUDE}/*.h)
if(NOT headers)
  message(FATAL_ERROR "no headers in ${INCLUDE}")
endif()
file(MAKE_DIRECTORY ${WORK})
set(failed "")
foreach(h IN LISTS headers)
  set(unit ${WORK}/${h}.${LANG}.${STD}.c)
  file(WRITE ${unit} "#include \"${h}\"\nint qor_header_alone(void);\nint qor_header_alone(void) { return 0; }\n")
  execute_process(COMMAND ${CC} -x ${LANG} -std=${STD} -pedantic-errors -Wall -Wextra -Werror
                          -fsyntax-only -I${INCLUDE} ${unit}
                  RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_VARIABLE out)
  if(NOT rc EQUAL 0)
    message("${h} (${LANG}, -std=${STD}):\n${out}${err}")
    list(APPEND failed ${h})
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "not compilable alone as ${LANG} ${STD}: ${failed}")
endif()
list(LENGTH headers n)
message("${n} headers compile alone as ${LANG} -std=${STD}")

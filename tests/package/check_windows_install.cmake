# The Windows install as a caller meets it: `cmake --install` of the build
# tree BUILD into STAGE gives the DLL, its import library, the
# module-definition file (for tools that make their own import library) that
# lists exactly the exported names, and the headers.
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE "${STAGE}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD}" --prefix "${STAGE}"
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${rc}")
endif()
foreach(f bin/QORCfgApi.dll lib/libQORCfgApi.dll.a lib/QORCfgApi.def include/QORCfgApi/QOR_api.h
          include/QORCfgApi/QOR_version.h)
  if(NOT EXISTS "${STAGE}/${f}")
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
file(STRINGS "${STAGE}/lib/QORCfgApi.def" def)
file(STRINGS "${LIST}" names)
list(TRANSFORM def STRIP)
foreach(n IN LISTS names)
  list(FIND def "${n}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "QORCfgApi.def lacks ${n}")
  endif()
endforeach()
list(LENGTH names n)
list(LENGTH def d)
math(EXPR expected "${n} + 2")  # LIBRARY and EXPORTS lines
if(NOT d EQUAL expected)
  message(FATAL_ERROR "QORCfgApi.def holds ${d} lines, not the ${n} names and its two headers")
endif()
message("installed: the DLL, its import library, QORCfgApi.def with the ${n} names, the headers")

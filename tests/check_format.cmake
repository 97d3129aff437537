# Fails when any C or C++ source of the tree differs from what clang-format
# makes of it with the repository's .clang-format.
file(GLOB_RECURSE sources RELATIVE ${ROOT}
  ${ROOT}/include/*.h ${ROOT}/core/*.h ${ROOT}/core/*.cpp ${ROOT}/platform/*.h ${ROOT}/platform/*.cpp ${ROOT}/store/*.h
  ${ROOT}/store/*.cpp ${ROOT}/seal/*.h ${ROOT}/seal/*.cpp ${ROOT}/codecs/*.h ${ROOT}/codecs/*.cpp
  ${ROOT}/install/*.h ${ROOT}/install/*.cpp ${ROOT}/cli/*.h ${ROOT}/cli/*.cpp ${ROOT}/tests/*.h
  ${ROOT}/tests/*.cpp ${ROOT}/tests/*.c ${ROOT}/bench/*.cpp ${ROOT}/fuzz/*.cpp)
execute_process(COMMAND ${CLANG_FORMAT} --dry-run -Werror ${sources}
  WORKING_DIRECTORY ${ROOT} RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "clang-format differences:\n${err}")
endif()

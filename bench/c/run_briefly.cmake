# Runs the C driver with a few rounds on small stores and checks that it
# ends well and prints its table (its figures are not judged here).
execute_process(COMMAND ${DRIVER} --rounds 3 --sizes 10,1000 --dir ${DIR}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "qor_driver failed (${rc}): ${err}${out}")
endif()
if(NOT out MATCHES "\\| entries \\| cold get" OR NOT out MATCHES "\n\\| 10 \\|" OR
   NOT out MATCHES "\n\\| 1000 \\|")
  message(FATAL_ERROR "qor_driver printed no table:\n${out}")
endif()

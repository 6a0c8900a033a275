# Makes the Windows package with cpack in BUILD and checks that the ZIP holds
# exactly the two DLLs, the module definition, the public headers and the
# licence.
set(out ${BUILD}/package-test)
file(REMOVE_RECURSE ${out})
execute_process(COMMAND ${CPACK} -G ZIP -B ${out} WORKING_DIRECTORY ${BUILD}
                RESULT_VARIABLE status OUTPUT_VARIABLE log ERROR_VARIABLE log)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cpack failed:\n${log}")
endif()
file(GLOB archives ${out}/*.zip)
list(LENGTH archives count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one ZIP in ${out}, found '${archives}'")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E tar tf ${archives} OUTPUT_VARIABLE listing
                RESULT_VARIABLE status)
string(REGEX MATCHALL "[^\n]+" entries "${listing}")
list(FILTER entries EXCLUDE REGEX "/$")
list(SORT entries)
set(expected LICENSE core.h cutfilter.def cutfilter.dll ${HOSTCORE} records.h)
list(SORT expected)
if(NOT entries STREQUAL expected)
  message(FATAL_ERROR "the ZIP holds '${entries}', expected '${expected}'")
endif()
message(STATUS "${archives}: ${entries}")

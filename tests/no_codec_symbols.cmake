# Checks that the host PROGRAM holds none of the filter's own code beyond the
# path rule and the code page: it must reach the format through the shared
# library's entry points.
execute_process(COMMAND nm -C ${PROGRAM} OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "nm failed on ${PROGRAM}")
endif()
set(found "")
foreach(name checkCutHeader describeCut decodeCutLine encodeCutLine loadCut saveCut
             readPalFile writePalFile runGuarded)
  if(symbols MATCHES "[ \t]${name}\\(")
    list(APPEND found ${name})
  endif()
endforeach()
if(found)
  message(FATAL_ERROR "${PROGRAM} contains the filter's ${found}")
endif()
if(NOT symbols MATCHES "palettePathFor")
  message(FATAL_ERROR "${PROGRAM} does not contain the path rule: is nm reading its symbols?")
endif()
message(STATUS "no codec symbol in ${PROGRAM}")

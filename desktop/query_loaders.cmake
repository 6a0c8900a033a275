# Writes OUTPUT, a loaders.cache of the system's gdk-pixbuf loaders in
# SYSTEM_DIR and the MODULE being tested, with QUERY (gdk-pixbuf-query-loaders).
file(GLOB system_loaders "${SYSTEM_DIR}/*.so")
execute_process(COMMAND ${QUERY} ${system_loaders} ${MODULE} OUTPUT_FILE ${OUTPUT}
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${QUERY} failed: ${status}")
endif()

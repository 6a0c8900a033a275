# Writes OUTPUT, a loaders.cache of the system's gdk-pixbuf loaders in
# SYSTEM_DIR and the MODULE being tested, with QUERY (gdk-pixbuf-query-loaders).
# PRELOAD names the sanitizer runtimes a module built with them needs.
file(GLOB system_loaders "${SYSTEM_DIR}/*.so")
set(environment "")
if(PRELOAD)
  set(environment ${CMAKE_COMMAND} -E env "LD_PRELOAD=${PRELOAD}" "ASAN_OPTIONS=detect_leaks=0")
endif()
execute_process(COMMAND ${environment} ${QUERY} ${system_loaders} ${MODULE} OUTPUT_FILE ${OUTPUT}
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${QUERY} failed: ${status}")
endif()

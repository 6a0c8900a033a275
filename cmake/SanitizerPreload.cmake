# cutfilter_sanitizer_preload(VARIABLE): in a build with the sanitizers, the
# LD_PRELOAD value that lets a program built without them (Python,
# gdk-pixbuf's tools) load our instrumented libraries; empty otherwise.
function(cutfilter_sanitizer_preload variable)
  set(preload "")
  if(CUTFILTER_SANITIZE)
    foreach(runtime libasan.so libubsan.so)
      execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${runtime}
                      OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
      list(APPEND preload ${path})
    endforeach()
    list(JOIN preload ":" preload)
  endif()
  set(${variable} "${preload}" PARENT_SCOPE)
endfunction()

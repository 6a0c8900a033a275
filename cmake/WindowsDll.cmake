# What every DLL of the Windows builds carries: a version resource
# (product, version from CMakeLists.txt, licence), and, once linked, its
# debug information moved into a file of its own beside it (NAME.dll.debug,
# found by a debugger through the DLL's debug link), the DLL stripped.
set(CUTFILTER_VERSION_RC_IN ${CMAKE_CURRENT_LIST_DIR}/version.rc.in)

function(cutfilter_windows_dll target file_name description)
  set(VERSION_FILE_NAME ${file_name})
  set(VERSION_DESCRIPTION ${description})
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
  configure_file(${CUTFILTER_VERSION_RC_IN} ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> $<TARGET_FILE:${target}>.debug
    COMMAND ${CMAKE_STRIP} --strip-debug --strip-unneeded $<TARGET_FILE:${target}>
    COMMAND ${CMAKE_OBJCOPY} --add-gnu-debuglink=$<TARGET_FILE:${target}>.debug $<TARGET_FILE:${target}>
    WORKING_DIRECTORY $<TARGET_FILE_DIR:${target}>
    COMMENT "Keeping the debug information of ${file_name} apart")
endfunction()

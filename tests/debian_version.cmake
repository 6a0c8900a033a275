# Checks that debian/changelog's newest entry has the version CMakeLists.txt
# sets, so the Debian packages carry the one version.
file(STRINGS ${SOURCE}/debian/changelog first LIMIT_COUNT 1)
if(NOT first MATCHES "^cutfilter \\(([^)]*)\\)")
  message(FATAL_ERROR "debian/changelog does not begin with a cutfilter entry: ${first}")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL VERSION)
  message(FATAL_ERROR "debian/changelog is at ${CMAKE_MATCH_1}, CMakeLists.txt at ${VERSION}")
endif()
message(STATUS "debian/changelog is at ${VERSION}")

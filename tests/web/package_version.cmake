# Checks that web/package.json and its lock file carry the version
# CMakeLists.txt sets, so the npm package has the one version.
foreach(file package.json package-lock.json)
  file(READ ${SOURCE}/web/${file} text)
  string(JSON version GET "${text}" version)
  if(NOT version STREQUAL VERSION)
    message(FATAL_ERROR "web/${file} is at ${version}, CMakeLists.txt at ${VERSION}")
  endif()
endforeach()
string(JSON locked GET "${text}" packages "" version)
if(NOT locked STREQUAL VERSION)
  message(FATAL_ERROR "web/package-lock.json locks the package at ${locked}, CMakeLists.txt at ${VERSION}")
endif()
message(STATUS "web/package.json is at ${VERSION}")

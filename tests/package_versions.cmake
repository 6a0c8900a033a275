# Checks that the packages built outside CMake carry the version
# CMakeLists.txt sets: the npm package (hosts/web/package.json and its lock
# file) and the Python package (hosts/python/cutfilter/_version.py).
foreach(file package.json package-lock.json)
  file(READ ${SOURCE}/hosts/web/${file} text)
  string(JSON version GET "${text}" version)
  if(NOT version STREQUAL VERSION)
    message(FATAL_ERROR "hosts/web/${file} is at ${version}, CMakeLists.txt at ${VERSION}")
  endif()
endforeach()
string(JSON locked GET "${text}" packages "" version)
if(NOT locked STREQUAL VERSION)
  message(FATAL_ERROR "hosts/web/package-lock.json locks the package at ${locked}, CMakeLists.txt at ${VERSION}")
endif()
file(STRINGS ${SOURCE}/hosts/python/cutfilter/_version.py line REGEX "^__version__ = ")
if(NOT line STREQUAL "__version__ = \"${VERSION}\"")
  message(FATAL_ERROR "hosts/python/cutfilter/_version.py says '${line}', CMakeLists.txt ${VERSION}")
endif()
message(STATUS "the npm and Python packages are at ${VERSION}")

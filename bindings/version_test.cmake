# Every file that states the version states the project's: the Python
# package's pyproject.toml, the Java binding's pom.xml and the Debian
# changelog's latest entry.
#   cmake -DVERSION=x.y.z -DSOURCE_DIR=... -P version_test.cmake
file(READ ${SOURCE_DIR}/bindings/python/pyproject.toml pyproject)
string(REGEX MATCH "\n\\[project\\][^[]*\nversion = \"([^\"]*)\"" _ "${pyproject}")
set(python_version "${CMAKE_MATCH_1}")
file(READ ${SOURCE_DIR}/bindings/java/pom.xml pom)
string(REGEX MATCH "<artifactId>vynutilities</artifactId>[ \t\r\n]*<version>([^<]*)</version>" _ "${pom}")
set(java_version "${CMAKE_MATCH_1}")
file(STRINGS ${SOURCE_DIR}/debian/changelog first LIMIT_COUNT 1)
string(REGEX MATCH "^vynutilities \\(([^)-]*)" _ "${first}")
set(debian_version "${CMAKE_MATCH_1}")
set(bad "")
foreach(what python java debian)
  if(NOT "${${what}_version}" STREQUAL "${VERSION}")
    string(APPEND bad " ${what}: '${${what}_version}'")
  endif()
endforeach()
if(bad)
  message(FATAL_ERROR "the project is ${VERSION}, but${bad}")
endif()
message(STATUS "every package states version ${VERSION}")

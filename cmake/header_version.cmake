# The public header states the version as macros for hosts to test at compile
# time; project(VERSION) is what the library, its soname and the packages
# carry. Configuring stops when the two differ, and editing the header runs
# the configuration again, so they cannot drift apart unnoticed.
set(vyn_version_header ${CMAKE_CURRENT_LIST_DIR}/../include/VynUtilities.h)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${vyn_version_header})
file(READ ${vyn_version_header} vyn_header_text)
foreach(part MAJOR MINOR PATCH)
  if(NOT vyn_header_text MATCHES "#define VYNUTILITIES_VERSION_${part} ([0-9]+)\n")
    message(FATAL_ERROR "include/VynUtilities.h: no VYNUTILITIES_VERSION_${part}")
  endif()
  set(vyn_header_${part} ${CMAKE_MATCH_1})
  if(NOT vyn_header_${part} EQUAL PROJECT_VERSION_${part})
    message(FATAL_ERROR "include/VynUtilities.h says VYNUTILITIES_VERSION_${part} "
                        "${vyn_header_${part}}, project(VERSION) ${PROJECT_VERSION}: "
                        "change both together")
  endif()
endforeach()
# One number to compare, MAJOR * 10000 + MINOR * 100 + PATCH, holds only
# while MINOR and PATCH stay below 100.
if(PROJECT_VERSION_MINOR GREATER 99 OR PROJECT_VERSION_PATCH GREATER 99)
  message(FATAL_ERROR "VYNUTILITIES_VERSION needs MINOR and PATCH below 100, "
                      "project(VERSION) is ${PROJECT_VERSION}")
endif()

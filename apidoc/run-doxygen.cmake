# Runs doxygen afresh into OUT. STRICT: fails on any warning, whether
# doxygen's exit status says so or only its log does (an empty log is the
# only pass); otherwise the warnings are shown and only a failed run fails.
file(REMOVE_RECURSE ${OUT})
file(MAKE_DIRECTORY ${OUT})
execute_process(COMMAND ${DOXYGEN} ${DOXYFILE} RESULT_VARIABLE result)
set(warnings "")
if(EXISTS ${OUT}/doxygen-warnings.log)
  file(READ ${OUT}/doxygen-warnings.log warnings)
endif()
if(NOT STRICT AND NOT warnings STREQUAL "")
  message(WARNING "doxygen: the API reference has warnings:\n${warnings}")
  set(warnings "")
endif()
if(NOT result EQUAL 0 OR NOT warnings STREQUAL "" OR NOT EXISTS ${OUT}/html/index.html)
  message(FATAL_ERROR "doxygen: the API reference has warnings (exit ${result}):\n${warnings}")
endif()

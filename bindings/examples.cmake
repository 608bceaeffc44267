# The host examples of docs/examples, one per language, each run by CTest in
# vyn-testbed against simulated IP, USB (with an alias) and RS232 terminals.
# Included last, once the library, vyn-testbed and both bindings exist.
if(NOT VYN_BUILD_TESTS OR VYN_SANITIZE OR NOT TARGET vyn-testbed)
  return()
endif()
set(vyn_examples ${PROJECT_SOURCE_DIR}/docs/examples)
set(vyn_example_run ${VYN_UNSHARE} -rnm ${VYN_SANDBOX}
                    ${PROJECT_SOURCE_DIR}/tools/testbed/tests/example_test.sh $<TARGET_FILE:vyn-testbed>)

add_executable(example_host_c ${vyn_examples}/host.c)
add_executable(example_host_cpp ${vyn_examples}/host.cpp)
foreach(lang c cpp)
  target_link_libraries(example_host_${lang} PRIVATE VynUtilities)
  target_compile_options(example_host_${lang} PRIVATE ${VYN_WARNINGS})
  add_test(NAME example_host_${lang} COMMAND ${vyn_example_run} $<TARGET_FILE:example_host_${lang}>)
endforeach()

if(VYN_PYTHON3)
  add_test(NAME example_host_python COMMAND ${vyn_example_run} ${VYN_PYTHON3} ${vyn_examples}/host.py)
  # the same from the home folder, with a virtual environment's python3 there
  add_test(NAME example_host_python_venv
           COMMAND ${VYN_UNSHARE} -rnm ${VYN_SANDBOX}
                   ${PROJECT_SOURCE_DIR}/tools/testbed/tests/venv_example_test.sh
                   $<TARGET_FILE:vyn-testbed> ${VYN_PYTHON3} ${vyn_examples}/host.py)
  foreach(t example_host_python example_host_python_venv)
    set_tests_properties(${t} PROPERTIES ENVIRONMENT
      "PYTHONDONTWRITEBYTECODE=1;PYTHONPATH=${CMAKE_CURRENT_SOURCE_DIR}/python;VYNUTILITIES_LIBRARY=$<TARGET_FILE:VynUtilities>")
  endforeach()
endif()

if(TARGET vynutilities_jar)
  include(UseJava)
  add_jar(example_host_java SOURCES ${vyn_examples}/Host.java INCLUDE_JARS vynutilities_jar
          OUTPUT_NAME example-host)
  get_target_property(vyn_jar vynutilities_jar JAR_FILE)
  get_target_property(vyn_example_jar example_host_java JAR_FILE)
  add_test(NAME example_host_java
           COMMAND ${vyn_example_run} ${Java_JAVA_EXECUTABLE}
                   -Dvynutilities.library=$<TARGET_FILE:VynUtilities>
                   -cp ${vyn_example_jar}:${vyn_jar}:${VYN_JNA_JAR} Host)
endif()

foreach(lang c cpp python python_venv java)
  if(TEST example_host_${lang})
    set_tests_properties(example_host_${lang} PROPERTIES TIMEOUT 300 LABELS "examples")
    get_test_property(example_host_${lang} ENVIRONMENT env)
    if(NOT env)
      set(env "")
    endif()
    set_tests_properties(example_host_${lang} PROPERTIES ENVIRONMENT "NET=veth;${env}")
  endif()
endforeach()

# The integration guide's block for hosts after a prefix install, run as it
# stands from a fresh prefix (in the sandbox's private home).
if(VYN_PYTHON3 AND TARGET vynutilities_jar)
  add_test(NAME prefix_install_guide_test
           COMMAND ${VYN_UNSHARE} -rnm ${VYN_SANDBOX}
                   sh ${CMAKE_CURRENT_SOURCE_DIR}/prefix_install_test.sh ${PROJECT_SOURCE_DIR}
                   ${PROJECT_BINARY_DIR} ${CMAKE_CURRENT_BINARY_DIR}/prefix-install-test
                   $<TARGET_FILE:vyn-testbed>)
  set_tests_properties(prefix_install_guide_test PROPERTIES TIMEOUT 300 LABELS "examples"
                       ENVIRONMENT "NET=veth")
endif()

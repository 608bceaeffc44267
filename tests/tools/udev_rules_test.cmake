# The udev rules generator: the default table, a table in every form the
# table file allows, and the tables it must refuse.
#   cmake -DGENERATOR=... -DDEFAULT_TABLE=... -DWORK=... -P udev_rules_test.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")

function(generate table out expect_ok)
  execute_process(COMMAND ${CMAKE_COMMAND} -DTABLE=${table} -DOUTPUT=${out} ${ARGN} -P ${GENERATOR}
                  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  if(expect_ok AND NOT rc EQUAL 0)
    message(FATAL_ERROR "generator failed on ${table}: ${err}")
  elseif(NOT expect_ok AND rc EQUAL 0)
    message(FATAL_ERROR "generator accepted ${table} ${ARGN}")
  endif()
endfunction()

function(rule_lines file out)
  file(STRINGS "${file}" lines REGEX "^ATTRS")
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

# the default table: 64 pairs, each a rule with the group and the ModemManager flag
generate(${DEFAULT_TABLE} ${WORK}/default.rules TRUE)
rule_lines(${WORK}/default.rules lines)
list(LENGTH lines n)
if(NOT n EQUAL 64)
  message(FATAL_ERROR "expected 64 rules from the default table, got ${n}")
endif()
foreach(l IN LISTS lines)
  if(NOT l MATCHES "^ATTRS\\{idVendor\\}==\"[0-9a-f][0-9a-f][0-9a-f][0-9a-f]\", ATTRS\\{idProduct\\}==\"[0-9a-f][0-9a-f][0-9a-f][0-9a-f]\", GROUP=\"dialout\", MODE=\"0660\", ENV\\{ID_MM_DEVICE_IGNORE\\}=\"1\"$")
    message(FATAL_ERROR "bad rule: ${l}")
  endif()
endforeach()
file(READ ${WORK}/default.rules text)
foreach(part "SUBSYSTEM!=\"tty\", GOTO=\"vynutilities_end\"" "LABEL=\"vynutilities_end\""
             "ln -s /dev/null /etc/udev/rules.d/")
  string(FIND "${text}" "${part}" at)
  if(at LESS 0)
    message(FATAL_ERROR "missing ${part}")
  endif()
endforeach()

# several per line, upper case, short digits, spaces, comments, a repeat
file(WRITE ${WORK}/custom.inc
"// VYN_VID_PID(0xdead, 0xbeef) in a comment is not an entry
VYN_VID_PID(0x04AB, 0x0C1D) VYN_VID_PID( 0x1,0x2 )   VYN_VID_PID(0xffff, 0x0000)
   VYN_VID_PID(0x04ab, 0x0c1d) // the same pair again
")
generate(${WORK}/custom.inc ${WORK}/custom.rules TRUE -DGROUP=plugdev)
rule_lines(${WORK}/custom.rules lines)
set(expected
  "ATTRS{idVendor}==\"04ab\", ATTRS{idProduct}==\"0c1d\", GROUP=\"plugdev\", MODE=\"0660\", ENV{ID_MM_DEVICE_IGNORE}=\"1\""
  "ATTRS{idVendor}==\"0001\", ATTRS{idProduct}==\"0002\", GROUP=\"plugdev\", MODE=\"0660\", ENV{ID_MM_DEVICE_IGNORE}=\"1\""
  "ATTRS{idVendor}==\"ffff\", ATTRS{idProduct}==\"0000\", GROUP=\"plugdev\", MODE=\"0660\", ENV{ID_MM_DEVICE_IGNORE}=\"1\"")
if(NOT lines STREQUAL expected)
  message(FATAL_ERROR "custom table gave:\n${lines}")
endif()

# refused: a pair beyond 16 bits, a decimal value, no entry at all, a group that is no name
file(WRITE ${WORK}/wide.inc "VYN_VID_PID(0x12345, 0x0001)\n")
generate(${WORK}/wide.inc ${WORK}/wide.rules FALSE)
file(WRITE ${WORK}/decimal.inc "VYN_VID_PID(1234, 0x0001)\n")
generate(${WORK}/decimal.inc ${WORK}/decimal.rules FALSE)
file(WRITE ${WORK}/empty.inc "// nothing\n")
generate(${WORK}/empty.inc ${WORK}/empty.rules FALSE)
generate(${WORK}/custom.inc ${WORK}/group.rules FALSE "-DGROUP=x\", RUN+=\"/bin/sh")
if(EXISTS ${WORK}/wide.rules OR EXISTS ${WORK}/group.rules)
  message(FATAL_ERROR "a refused table left a rules file")
endif()
message(STATUS "udev rules generator: ok")

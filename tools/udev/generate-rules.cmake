# Writes the udev rules file for the terminals' serial ports from the table of
# default authorized USB pairs (lines of VYN_VID_PID(0xVVVV, 0xPPPP), several
# per line allowed, // comments ignored).
#   cmake -DTABLE=default_vid_pid.inc -DOUTPUT=60-vynutilities.rules [-DGROUP=dialout] -P generate-rules.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT TABLE OR NOT OUTPUT)
  message(FATAL_ERROR "usage: cmake -DTABLE=... -DOUTPUT=... [-DGROUP=...] -P generate-rules.cmake")
endif()
if(NOT GROUP)
  set(GROUP dialout)
endif()
# a group name goes into the rule as it is: keep it to what groupadd accepts
if(NOT GROUP MATCHES "^[a-z_][a-z0-9_-]*[$]?$")
  message(FATAL_ERROR "'${GROUP}' is not a group name")
endif()

file(STRINGS "${TABLE}" lines)
set(rules "")
set(seen "")
set(count 0)
foreach(line IN LISTS lines)
  string(REGEX REPLACE "//.*$" "" line "${line}")
  string(REGEX MATCHALL "VYN_VID_PID[ \t]*\\([^)]*\\)" entries "${line}")
  foreach(entry IN LISTS entries)
    if(NOT entry MATCHES "^VYN_VID_PID[ \t]*\\([ \t]*0[xX]([0-9a-fA-F]+)[ \t]*,[ \t]*0[xX]([0-9a-fA-F]+)[ \t]*\\)$")
      message(FATAL_ERROR "${TABLE}: cannot read '${entry}'")
    endif()
    set(vid "${CMAKE_MATCH_1}")
    set(pid "${CMAKE_MATCH_2}")
    foreach(part vid pid)
      string(LENGTH "${${part}}" len)
      if(len GREATER 4)
        message(FATAL_ERROR "${TABLE}: '${entry}' is not a 16-bit pair")
      endif()
      # udev shows the attributes as four lower-case digits
      string(TOLOWER "${${part}}" v)
      while(len LESS 4)
        string(PREPEND v "0")
        math(EXPR len "${len} + 1")
      endwhile()
      set(${part} "${v}")
    endforeach()
    if("${vid}:${pid}" IN_LIST seen)
      continue()
    endif()
    list(APPEND seen "${vid}:${pid}")
    string(APPEND rules "ATTRS{idVendor}==\"${vid}\", ATTRS{idProduct}==\"${pid}\", GROUP=\"${GROUP}\", MODE=\"0660\", ENV{ID_MM_DEVICE_IGNORE}=\"1\"\n")
    math(EXPR count "${count} + 1")
  endforeach()
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "${TABLE}: no VYN_VID_PID entry")
endif()

get_filename_component(table_name "${TABLE}" NAME)
file(WRITE "${OUTPUT}.tmp"
"# udev rules for the serial ports of libVynUtilities terminals.
# Generated from ${table_name} (${count} vendor/product pairs); do not edit.
#
# Each matching tty node gets the group \"${GROUP}\" (mode 0660), so members of
# that group can open it, and ENV{ID_MM_DEVICE_IGNORE}=\"1\", so ModemManager
# does not probe the terminal. Install as /etc/udev/rules.d/60-vynutilities.rules,
# then: udevadm control --reload && udevadm trigger --subsystem-match=tty
#
# brltty: its udev rules start it for the USB devices they name (some name
# generic USB serial adapters, such as the CH340, 1a86:7523), and it then
# claims the device, so that the terminal's tty goes away. Those rules test
# nothing another rule could set; udev reads a file of the same name in
# /etc/udev/rules.d instead of the packaged one, so brltty is kept away from
# the terminals by masking its rules file (vyn-discover doctor names it):
#   ln -s /dev/null /etc/udev/rules.d/NAME-OF-BRLTTY-RULES.rules
ACTION==\"remove\", GOTO=\"vynutilities_end\"
SUBSYSTEM!=\"tty\", GOTO=\"vynutilities_end\"

${rules}
LABEL=\"vynutilities_end\"
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")

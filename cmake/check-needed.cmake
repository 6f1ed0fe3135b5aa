# Checks that an ELF program needs no shared library but those it may:
#
#   cmake -DREADELF=readelf -DPROGRAM=path -DALLOWED=REGEX -P check-needed.cmake
#
# Each library in the program's NEEDED entries must match ALLOWED whole.
execute_process(COMMAND "${READELF}" -d "${PROGRAM}"
  RESULT_VARIABLE status
  OUTPUT_VARIABLE dynamic
  ERROR_VARIABLE error)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${READELF} -d ${PROGRAM} failed (${status}): ${error}")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[[^]\n]*\\]" entries "${dynamic}")
if(NOT entries)
  message(FATAL_ERROR "${PROGRAM} has no NEEDED entries; is it a dynamic ELF program?\n${dynamic}")
endif()
set(others "")
foreach(entry IN LISTS entries)
  string(REGEX REPLACE ".*\\[([^]]*)\\]$" "\\1" library "${entry}")
  if(NOT library MATCHES "^(${ALLOWED})$")
    list(APPEND others "${library}")
  endif()
endforeach()
if(others)
  list(JOIN others ", " others)
  message(FATAL_ERROR "${PROGRAM} needs ${others}, beyond what it may (${ALLOWED}):\n${dynamic}")
endif()

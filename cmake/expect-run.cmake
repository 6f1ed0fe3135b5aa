# Runs a program and checks both its exit status and what it printed, which
# a ctest test cannot do at once (PASS_REGULAR_EXPRESSION ignores the status):
#
#   cmake -DEXIT_STATUS=N [-DSTDOUT=REGEX] [-DSTDERR=REGEX]
#         -P expect-run.cmake -- PROGRAM [ARG...]
#
# A regular expression that is given must match somewhere in that stream.
if(NOT DEFINED EXIT_STATUS)
  message(FATAL_ERROR "expect-run.cmake: -DEXIT_STATUS=N is missing")
endif()
set(command "")
set(in_command OFF)
math(EXPR last_arg "${CMAKE_ARGC} - 1")
foreach(i RANGE 1 ${last_arg})
  if(in_command)
    list(APPEND command "${CMAKE_ARGV${i}}")
  elseif(CMAKE_ARGV${i} STREQUAL "--")
    set(in_command ON)
  endif()
endforeach()
if(NOT command)
  message(FATAL_ERROR "expect-run.cmake: no program after --")
endif()

execute_process(COMMAND ${command}
  RESULT_VARIABLE status
  OUTPUT_VARIABLE out
  ERROR_VARIABLE err)
set(faults "")
if(NOT status STREQUAL EXIT_STATUS)
  string(APPEND faults "exit status ${status}, expected ${EXIT_STATUS}\n")
endif()
if(DEFINED STDOUT AND NOT out MATCHES "${STDOUT}")
  string(APPEND faults "standard output does not match: ${STDOUT}\n")
endif()
if(DEFINED STDERR AND NOT err MATCHES "${STDERR}")
  string(APPEND faults "standard error does not match: ${STDERR}\n")
endif()
if(faults)
  list(JOIN command " " shown)
  message(FATAL_ERROR "${shown}\n${faults}--- standard output:\n${out}--- standard error:\n${err}")
endif()

# Checks the Linux module's dynamic symbol table with nm: the only symbol it
# defines there is EffectMain, a function. Everything else stays local (the
# version script, hidden visibility), so that no symbol of the module can
# clash with the host's or another library's.
# Usage: cmake -DNM=<nm> -DMODULE=<huevane.so> -P check_module_exports.cmake
cmake_minimum_required(VERSION 3.25)

execute_process(COMMAND ${NM} -D --defined-only --format=posix ${MODULE}
                OUTPUT_VARIABLE dump ERROR_VARIABLE errors RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${NM} -D ${MODULE} failed (${result}): ${errors}")
endif()

# One line per symbol: name, type letter, value, size.
string(REPLACE "\n" ";" lines "${dump}")
set(symbols "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ ]+) ([A-Za-z]) ")
    list(APPEND symbols "${CMAKE_MATCH_1} (${CMAKE_MATCH_2})")
  elseif(NOT line STREQUAL "")
    message(FATAL_ERROR "unexpected line from ${NM}: '${line}'")
  endif()
endforeach()
if(NOT symbols STREQUAL "EffectMain (T)")
  list(LENGTH symbols count)
  list(SUBLIST symbols 0 10 shown)
  list(JOIN shown ", " shown)
  message(FATAL_ERROR "${MODULE} defines ${count} dynamic symbols (${shown}), "
                      "expected the function EffectMain alone")
endif()
message(STATUS "dynamic symbols: ${symbols}")

# Checks the frei0r plug-in's dynamic symbol table with nm: it defines the
# frei0r functions and nothing else. The effect's EffectMain in particular
# stays local, so that it cannot clash with another plug-in's.
# Usage: cmake -DNM=<nm> -DMODULE=<huevane.so> -P check_plugin_exports.cmake
cmake_minimum_required(VERSION 3.25)

execute_process(COMMAND ${NM} -D --defined-only --format=posix ${MODULE}
                OUTPUT_VARIABLE dump ERROR_VARIABLE errors RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${NM} -D ${MODULE} failed (${result}): ${errors}")
endif()
set(expected f0r_construct f0r_deinit f0r_destruct f0r_get_param_info f0r_get_param_value
             f0r_get_plugin_info f0r_init f0r_set_param_value f0r_update)
string(REPLACE "\n" ";" lines "${dump}")
set(symbols "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ ]+) T ")
    list(APPEND symbols "${CMAKE_MATCH_1}")
  elseif(NOT line STREQUAL "")
    message(FATAL_ERROR "unexpected dynamic symbol: '${line}'")
  endif()
endforeach()
list(SORT symbols)
if(NOT symbols STREQUAL expected)
  message(FATAL_ERROR "${MODULE} defines ${symbols}, expected the frei0r functions ${expected}")
endif()
message(STATUS "dynamic symbols: ${symbols}")

# Runs the digest program of a Linux build and the Windows one (under the
# emulator) and fails unless both print the same lines.
# Usage: cmake -DNATIVE=<Linux huevane_digest> -DWINDOWS=<huevane_digest.exe>
#              -DEMULATOR=<emulator command, arguments separated by |>
#              -P compare_digests.cmake
cmake_minimum_required(VERSION 3.25)

if(NOT NATIVE OR NOT EXISTS "${NATIVE}")
  message(FATAL_ERROR "no Linux digest program at '${NATIVE}': build the Linux release "
                      "preset first, or set HUEVANE_NATIVE_DIGEST")
endif()
string(REPLACE "|" ";" emulator "${EMULATOR}")

execute_process(COMMAND ${NATIVE} OUTPUT_VARIABLE linux RESULT_VARIABLE linux_result)
execute_process(COMMAND ${emulator} ${WINDOWS} OUTPUT_VARIABLE windows
                RESULT_VARIABLE windows_result)
# Windows programs end their lines with CR LF in text mode.
string(REPLACE "\r\n" "\n" windows "${windows}")

if(NOT linux_result EQUAL 0 OR NOT windows_result EQUAL 0)
  message(FATAL_ERROR "digest programs failed: Linux ${linux_result}, Windows ${windows_result}\n"
                      "Linux:\n${linux}\nWindows:\n${windows}")
endif()
if(linux STREQUAL "")
  message(FATAL_ERROR "the Linux digest program printed nothing")
endif()
if(NOT linux STREQUAL windows)
  string(REPLACE "\n" ";" linux_lines "${linux}")
  string(REPLACE "\n" ";" windows_lines "${windows}")
  set(report "")
  foreach(line IN LISTS linux_lines)
    if(NOT line IN_LIST windows_lines)
      string(APPEND report "  Linux only:   ${line}\n")
    endif()
  endforeach()
  foreach(line IN LISTS windows_lines)
    if(NOT line IN_LIST linux_lines)
      string(APPEND report "  Windows only: ${line}\n")
    endif()
  endforeach()
  message(FATAL_ERROR "the DLL's output differs from the Linux module's:\n${report}")
endif()
string(REGEX MATCHALL "\n" count "${linux}")
list(LENGTH count count)
message(STATUS "${count} digests agree")

# Creates a Wine prefix for the Windows test programs.
# Usage: cmake -DWINE=<wine64> -DPREFIX=<folder> -P make_wineprefix.cmake
cmake_minimum_required(VERSION 3.25)
file(MAKE_DIRECTORY ${PREFIX})
set(ENV{WINEPREFIX} ${PREFIX})
set(ENV{WINEDEBUG} -all)
# Files, not pipes, for every stream: the services Wine starts inherit them
# and live as long as the wineserver, so a pipe would never reach its end.
execute_process(COMMAND ${WINE} wineboot --init
                INPUT_FILE /dev/null OUTPUT_FILE ${PREFIX}.log ERROR_FILE ${PREFIX}.log
                RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR NOT EXISTS ${PREFIX}/.update-timestamp)
  message(FATAL_ERROR "creating the Wine prefix ${PREFIX} failed (${result}); see ${PREFIX}.log")
endif()

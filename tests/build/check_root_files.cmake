# Checks that the repository's root holds the project's own files alone:
# every file git tracks there, and every folder at the top of a tracked path,
# must be in the lists below. A stray output of a command run at the root
# (an image, a log, a scratch file) that was committed by mistake fails it.
# A new file or folder that belongs at the root is added to the lists.
# Usage: cmake -DGIT=<git> -DSOURCE=<repository> -P check_root_files.cmake
cmake_minimum_required(VERSION 3.25)

set(expected_files .gitignore CMakeLists.txt CMakePresets.json LICENSE README.md)
set(expected_folders .ci bench cmake colour docs frontends fuzz host lib params resources scripts tests)

execute_process(COMMAND ${GIT} -c core.quotePath=false -C ${SOURCE} ls-files
                OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "git ls-files in ${SOURCE} failed (${result}): ${errors}")
endif()

string(REPLACE "\n" ";" paths "${listing}")
set(unexpected "")
set(count 0)
foreach(path IN LISTS paths)
  if(path STREQUAL "")
    continue()
  endif()
  math(EXPR count "${count} + 1")
  if(path MATCHES "^([^/]+)/")
    if(NOT CMAKE_MATCH_1 IN_LIST expected_folders)
      list(APPEND unexpected "${CMAKE_MATCH_1}/")
    endif()
  elseif(NOT path IN_LIST expected_files)
    list(APPEND unexpected "${path}")
  endif()
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "git tracks no file in ${SOURCE}")
endif()
if(unexpected)
  list(REMOVE_DUPLICATES unexpected)
  list(JOIN unexpected ", " unexpected)
  message(FATAL_ERROR "The repository's root holds what is not the project's own: ${unexpected}. "
                      "Remove it from git (git rm --cached), or, if it belongs there, add it to "
                      "the lists of tests/build/check_root_files.cmake.")
endif()

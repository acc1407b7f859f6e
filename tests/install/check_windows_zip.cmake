# Checks the Windows archive: cpack makes it from the windows build, and it
# holds the DLL as built (byte for byte), the README and the licence, and
# nothing else.
# Usage: cmake -DCPACK=<cpack> -DBUILD=<build tree> -DDLL=<built DLL>
#              -DSCRATCH=<folder> -P check_windows_zip.cmake
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE ${SCRATCH})
file(MAKE_DIRECTORY ${SCRATCH}/unpacked)
execute_process(COMMAND ${CPACK} -G ZIP --config ${BUILD}/CPackConfig.cmake -B ${SCRATCH}
                OUTPUT_VARIABLE output ERROR_VARIABLE output RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cpack failed (${result}): ${output}")
endif()
file(GLOB archives ${SCRATCH}/*.zip)
list(LENGTH archives count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one zip in ${SCRATCH}, found: ${archives}")
endif()
file(ARCHIVE_EXTRACT INPUT ${archives} DESTINATION ${SCRATCH}/unpacked)
file(GLOB_RECURSE files RELATIVE ${SCRATCH}/unpacked ${SCRATCH}/unpacked/*)
list(SORT files)
get_filename_component(top ${archives} NAME_WLE)
set(expected ${top}/LICENSE ${top}/README.md ${top}/huevane.dll)
if(NOT files STREQUAL expected)
  message(FATAL_ERROR "the zip holds ${files}; expected ${expected}")
endif()
file(SHA256 ${DLL} built)
file(SHA256 ${SCRATCH}/unpacked/${top}/huevane.dll packed)
if(NOT built STREQUAL packed)
  message(FATAL_ERROR "the zip's DLL is not the DLL as built")
endif()
file(REMOVE_RECURSE ${SCRATCH})

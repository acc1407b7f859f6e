# Include roots that hold one library's headers and nothing else.
#
# Sources include each other by folder and name ("media/image_io.h",
# "host/host_interface.h"), but the source tree itself is on no target's
# include path: every library gets a folder of its own in the build tree
# holding a forwarding header for each of its own headers, under the name
# they are included by. A target then reaches exactly the headers of the
# libraries it links, and a library that includes what it does not link
# fails to compile instead of relying on a convention.
#
# huevane_include_root(TARGET <target> [SCOPE PUBLIC|INTERFACE|PRIVATE]
#                      [BASE <folder>] HEADERS <glob>...)
# HEADERS are globs relative to the current source folder; each header is
# included by its path relative to BASE (default: the current folder's
# parent, so lib/media/image_io.h is "media/image_io.h"). A header added
# later is picked up by the next build (CONFIGURE_DEPENDS).
function(huevane_include_root)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "TARGET;SCOPE;BASE" "HEADERS")
  if(NOT arg_TARGET OR NOT arg_HEADERS)
    message(FATAL_ERROR "huevane_include_root needs TARGET and HEADERS")
  endif()
  if(NOT arg_SCOPE)
    set(arg_SCOPE PUBLIC)
  endif()
  if(NOT arg_BASE)
    get_filename_component(arg_BASE ${CMAKE_CURRENT_SOURCE_DIR} DIRECTORY)
  endif()
  set(globs "")
  foreach(glob IN LISTS arg_HEADERS)
    list(APPEND globs ${CMAKE_CURRENT_SOURCE_DIR}/${glob})
  endforeach()
  file(GLOB headers CONFIGURE_DEPENDS ${globs})
  if(NOT headers)
    message(FATAL_ERROR "no headers for ${arg_TARGET} in ${arg_HEADERS}")
  endif()
  set(root ${CMAKE_BINARY_DIR}/include/${arg_TARGET})
  foreach(header IN LISTS headers)
    file(RELATIVE_PATH name ${arg_BASE} ${header})
    # Written only when the content changes, so nothing rebuilds for it.
    file(CONFIGURE OUTPUT ${root}/${name} CONTENT "#include \"${header}\"\n" @ONLY)
  endforeach()
  target_include_directories(${arg_TARGET} ${arg_SCOPE} ${root})
endfunction()

cmake_minimum_required(VERSION 3.25)
# Fails when a source under FOLDERS (relative to SOURCE_DIR) includes one of
# the effect's own headers. Of the effect's folders only the interface
# headers, host/host_interface.h and host/pixel_types.h, may be included,
# and the entry point's declaration, host/effect_main.h.
set(allowed "host/host_interface.h" "host/pixel_types.h" "host/effect_main.h")
set(failures "")
foreach(folder IN LISTS FOLDERS)
  file(GLOB_RECURSE sources "${SOURCE_DIR}/${folder}/*.h" "${SOURCE_DIR}/${folder}/*.cpp"
                            "${SOURCE_DIR}/${folder}/*.c")
  foreach(source IN LISTS sources)
    file(STRINGS "${source}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<](host|params|colour|resources)/")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]+)[\">].*$" "\\1" header "${line}")
      if(NOT header IN_LIST allowed)
        file(RELATIVE_PATH where "${SOURCE_DIR}" "${source}")
        string(APPEND failures "  ${where}: ${header}\n")
      endif()
    endforeach()
  endforeach()
endforeach()
if(failures)
  message(FATAL_ERROR "the host side includes the effect's own headers:\n${failures}")
endif()
message(STATUS "host side includes only the interface headers")

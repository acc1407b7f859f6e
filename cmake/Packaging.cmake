# What goes beside the installed files, and the packages cpack makes from
# the install rules:
#   Linux:   cpack -G DEB (in build/release): a Debian package of everything
#            `cmake --install` puts under /usr, its Depends found from the
#            libraries its files link (dpkg-shlibdeps, from dpkg-dev).
#   Windows: cpack -G ZIP (in build/windows): the effect's DLL with the
#            README and the licence, a separate artefact of its own build.

# The licence covers the whole project; the README says so.
install(FILES ${CMAKE_SOURCE_DIR}/LICENSE ${CMAKE_SOURCE_DIR}/README.md
        DESTINATION $<IF:$<BOOL:${WIN32}>,.,${HUEVANE_INSTALL_DOCDIR}> COMPONENT doc)

set(CPACK_PACKAGE_NAME huevane)
set(CPACK_PACKAGE_VENDOR "The Huevane developers")
set(CPACK_PACKAGE_CONTACT "The Huevane developers <huevane@localhost>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Colour replacement in HLS for images, clips and frei0r hosts")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
       "Pixels near a From colour take the hue of a To colour (and, if chosen, its lightness and "
       "saturation), fading out toward the edge of a tolerance. The package holds the huevane "
       "command line for images, image sequences and clips (with its browser preview), the effect "
       "it loads, and the effect as a frei0r plug-in for FFmpeg, melt, Kdenlive and GStreamer.")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${CMAKE_SOURCE_DIR}/README.md)
# Every component in one package.
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)

if(WIN32)
  # The DLL as built and tested, byte for byte.
  set(CPACK_STRIP_FILES OFF)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME windows-x86_64)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  # The DLL and its papers, nothing of the Linux tree.
  set(CPACK_COMPONENTS_ALL effect doc)
else()
  set(CPACK_STRIP_FILES ON)
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # FFmpeg and melt are the applications the frei0r plug-in is for; a
  # browser shows `huevane preview`. None is needed to run the program.
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS "ffmpeg, melt, kdenlive")
  # Debian's own copyright file, pointing at the licence's system copy.
  set(huevane_copyright ${CMAKE_BINARY_DIR}/packaging/copyright)
  file(WRITE ${huevane_copyright}
       "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
       "Upstream-Name: huevane\n\n"
       "Files: *\n"
       "Copyright: The Huevane developers\n"
       "License: GPL-3+\n"
       " This program is free software: you can redistribute it and/or modify it\n"
       " under the terms of the GNU General Public License as published by the Free\n"
       " Software Foundation, either version 3 of the License, or (at your option)\n"
       " any later version.\n"
       " .\n"
       " On Debian systems, the complete text of the GNU General Public License\n"
       " version 3 can be found in \"/usr/share/common-licenses/GPL-3\".\n")
  install(FILES ${huevane_copyright} DESTINATION ${HUEVANE_INSTALL_DOCDIR} COMPONENT doc)
endif()

include(CPack)

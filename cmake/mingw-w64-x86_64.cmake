# Cross-compiling for 64-bit Windows with Debian's mingw-w64.
# The posix thread model: the standalone host uses std::thread, which the
# win32-model compilers lack.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(HUEVANE_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${HUEVANE_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${HUEVANE_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${HUEVANE_MINGW_PREFIX}-windres)

# Libraries and headers from the target's sysroot only; programs from the
# build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${HUEVANE_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs link the GCC, C++ and thread runtimes in statically, so that they
# run without the mingw runtime DLLs beside them. Standard printf formats
# (%lld, %zu, %Lf) instead of the system C library's own.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
set(CMAKE_C_FLAGS_INIT -D__USE_MINGW_ANSI_STDIO=1)
set(CMAKE_CXX_FLAGS_INIT -D__USE_MINGW_ANSI_STDIO=1)

# Cross build for the router: MIPS32r2 little-endian Linux, Debian's
# mipsel-linux-gnu tool chain, the engine's libraries from the sysroot that
# tools/cross/fetch-sysroot unpacks (CD2_SYSROOT, or the environment's).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)
set(CMAKE_C_COMPILER mipsel-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER mipsel-linux-gnu-g++)
# Executables only: code that is not position independent is smaller and faster.
set(CMAKE_C_FLAGS_INIT "-march=mips32r2 -mno-shared -mplt")
set(CMAKE_CXX_FLAGS_INIT "-march=mips32r2 -mno-shared -mplt")

if(NOT CD2_SYSROOT AND DEFINED ENV{CD2_SYSROOT})
  set(CD2_SYSROOT $ENV{CD2_SYSROOT})
endif()
if(NOT CD2_SYSROOT)
  message(FATAL_ERROR "Set CD2_SYSROOT to the sysroot of tools/cross/fetch-sysroot")
endif()
set(ENV{CD2_SYSROOT} ${CD2_SYSROOT})
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CD2_SYSROOT)

set(CMAKE_FIND_ROOT_PATH ${CD2_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_DIR} "")
set(ENV{PKG_CONFIG_LIBDIR} "${CD2_SYSROOT}/usr/lib/mipsel-linux-gnu/pkgconfig:${CD2_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${CD2_SYSROOT})
# The libraries' own dependencies (libkrb5's among them) are found at link time only through rpath-link.
set(CMAKE_EXE_LINKER_FLAGS_INIT
  "-no-pie -L${CD2_SYSROOT}/usr/lib/mipsel-linux-gnu -Wl,-rpath-link,${CD2_SYSROOT}/usr/lib/mipsel-linux-gnu -Wl,-rpath-link,${CD2_SYSROOT}/lib/mipsel-linux-gnu")

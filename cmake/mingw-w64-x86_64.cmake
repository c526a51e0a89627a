# Cross build for 64-bit Windows with MinGW-w64 (Debian's posix-thread flavour),
# statically linked, with the libraries that scripts/windows.sh builds into one
# prefix (TL_WINDOWS_DEPS, by default build-windows/deps beside this folder).
# The tests run through Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TL_MINGW_TRIPLE x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${TL_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TL_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TL_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${TL_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${TL_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

if(NOT TL_WINDOWS_DEPS)
  if(DEFINED ENV{TL_WINDOWS_DEPS})
    set(TL_WINDOWS_DEPS $ENV{TL_WINDOWS_DEPS})
  else()
    get_filename_component(TL_WINDOWS_DEPS ${CMAKE_CURRENT_LIST_DIR}/../build-windows/deps ABSOLUTE)
  endif()
endif()
# try_compile projects read the toolchain file again; pass the prefix on to them.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TL_WINDOWS_DEPS)

# Libraries and headers only from the Windows prefixes, programs from the host.
set(CMAKE_FIND_ROOT_PATH ${TL_WINDOWS_DEPS} /usr/${TL_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Static archives only: an import library (.dll.a) would make the programs need a DLL.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
# FindZLIB adds .dll.a on Windows of its own accord unless told to prefer the static one.
set(ZLIB_USE_STATIC_LIBS ON)

# pkg-config reads the prefix's .pc files and none of the host's.
set(ENV{PKG_CONFIG_LIBDIR} ${TL_WINDOWS_DEPS}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Wine in a prefix of the build's own (never the user's ~/.wine), quiet, and
# without the Mono and Gecko installers that a fresh prefix would offer.
find_program(TL_WINE NAMES wine64 wine)
# Where 32-bit Wine is installed too, Debian's `wine` runs the 32-bit loader
# first, which cannot start a 64-bit program from a folder whose path is
# longer than MAX_PATH; the 64-bit loader is then taken directly.
if(TL_WINE AND NOT TL_WINE MATCHES "wine64$" AND EXISTS /usr/lib/wine/wine AND EXISTS /usr/lib/wine/wine64)
  set(TL_WINE /usr/lib/wine/wine64 CACHE FILEPATH "Wine's loader for the tests" FORCE)
endif()
if(TL_WINE)
  if(NOT TL_WINEPREFIX)
    set(TL_WINEPREFIX ${CMAKE_BINARY_DIR}/wine)
  endif()
  set(CMAKE_CROSSCOMPILING_EMULATOR
      ${CMAKE_COMMAND} -E env WINEPREFIX=${TL_WINEPREFIX} WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml= ${TL_WINE})
endif()

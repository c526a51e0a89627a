# Cross build for Windows with MinGW-w64 (Debian's posix-thread flavour),
# statically linked, with the libraries that scripts/windows.sh builds into one
# prefix (TL_WINDOWS_DEPS, by default build-windows/deps beside this folder for
# 64 bits, build-windows32/deps for 32). The tests run through Wine.
#
# TL_WINDOWS_ARCH chooses the target: x86_64 (64-bit, the default) or i686
# (32-bit). mingw-w64-x86_64.cmake and mingw-w64-i686.cmake set it and read
# this file.
if(NOT TL_WINDOWS_ARCH)
  set(TL_WINDOWS_ARCH x86_64)
endif()
if(TL_WINDOWS_ARCH STREQUAL "x86_64")
  set(tl_default_build build-windows)
  # Debian's wine wrapper runs the 32-bit loader first wherever wine32 is
  # installed too, which starts a 64-bit program only through start.exe (and
  # fails on a folder longer than MAX_PATH): the 64-bit loader itself is
  # taken then, over what an earlier configuration found. Without wine32 the
  # wrapper runs the 64-bit loader as it should.
  set(tl_wine_names wine64 wine)
  set(tl_wine_paths "")
  if(EXISTS /usr/lib/wine/wine AND EXISTS /usr/lib/wine/wine64 AND NOT TL_WINE MATCHES "wine64$")
    set(TL_WINE /usr/lib/wine/wine64 CACHE FILEPATH "Wine's loader for the tests" FORCE)
  endif()
  set(TL_WINEARCH "")
elseif(TL_WINDOWS_ARCH STREQUAL "i686")
  set(tl_default_build build-windows32)
  # A 32-bit program runs under the 32-bit loader in a 32-bit prefix.
  set(tl_wine_names wine)
  set(tl_wine_paths "")
  set(TL_WINEARCH win32)
else()
  message(FATAL_ERROR "TL_WINDOWS_ARCH must be x86_64 or i686, not ${TL_WINDOWS_ARCH}")
endif()
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${TL_WINDOWS_ARCH})
set(TL_MINGW_TRIPLE ${TL_WINDOWS_ARCH}-w64-mingw32)

set(CMAKE_C_COMPILER ${TL_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TL_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TL_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${TL_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${TL_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

if(NOT TL_WINDOWS_DEPS)
  if(DEFINED ENV{TL_WINDOWS_DEPS})
    set(TL_WINDOWS_DEPS $ENV{TL_WINDOWS_DEPS})
  else()
    get_filename_component(TL_WINDOWS_DEPS ${CMAKE_CURRENT_LIST_DIR}/../${tl_default_build}/deps ABSOLUTE)
  endif()
endif()
# try_compile projects read the toolchain file again; pass the prefix on to them.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TL_WINDOWS_DEPS TL_WINDOWS_ARCH)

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
# TL_WINE_ENV is that environment as a list, for the tests that start Wine
# themselves; a 32-bit build's prefix is a 32-bit one (WINEARCH=win32).
find_program(TL_WINE NAMES ${tl_wine_names} PATHS ${tl_wine_paths})
if(TL_WINE)
  if(NOT TL_WINEPREFIX)
    set(TL_WINEPREFIX ${CMAKE_BINARY_DIR}/wine)
  endif()
  set(TL_WINE_ENV WINEPREFIX=${TL_WINEPREFIX} WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=)
  if(TL_WINEARCH)
    list(APPEND TL_WINE_ENV WINEARCH=${TL_WINEARCH})
  endif()
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_COMMAND} -E env ${TL_WINE_ENV} ${TL_WINE})
endif()

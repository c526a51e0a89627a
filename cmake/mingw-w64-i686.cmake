# Cross build for 32-bit Windows; the logic is in mingw-w64.cmake.
set(TL_WINDOWS_ARCH i686)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)

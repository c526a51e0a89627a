# Cross build for 64-bit Windows; the logic is in mingw-w64.cmake.
set(TL_WINDOWS_ARCH x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)

# 64-bit Windows programs (preset windows-x64).
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(GLINT_MINGW_TRIPLET x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)

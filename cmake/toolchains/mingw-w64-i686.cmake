# 32-bit Windows programs (preset windows-x86), what the services are on the machines they serve.
set(CMAKE_SYSTEM_PROCESSOR x86)
set(GLINT_MINGW_TRIPLET i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)

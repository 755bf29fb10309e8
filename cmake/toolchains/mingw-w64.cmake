# Cross-compiling real Windows programs with Debian's mingw-w64 (included by the two
# architecture files, which set GLINT_MINGW_TRIPLET first). The -posix compilers are the ones
# whose C++ runtime has std::thread and std::mutex; everything is linked statically, so the
# programs need no runtime DLL beside them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER ${GLINT_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${GLINT_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${GLINT_MINGW_TRIPLET}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${GLINT_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

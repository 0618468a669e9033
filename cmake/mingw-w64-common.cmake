# The part of the mingw-w64 toolchain files that both targets share; SONAVIRE_MINGW_TRIPLET
# names the target.
set(CMAKE_C_COMPILER ${SONAVIRE_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${SONAVIRE_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${SONAVIRE_MINGW_TRIPLET}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${SONAVIRE_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Self-contained executables: no mingw runtime DLLs to ship beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

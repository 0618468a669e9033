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

# The libraries scripts/windows-deps cross-builds from Debian's sources (TagLib, brotli, zstd,
# SQLite), laid out as one prefix per target, and Debian's mingw-w64 zlib: pkg-config looks at
# their pkg-config files only, never at the build machine's.
if(NOT SONAVIRE_WINDOWS_DEPS)
    get_filename_component(SONAVIRE_WINDOWS_DEPS
        ${CMAKE_CURRENT_LIST_DIR}/../build/windows-deps/${SONAVIRE_MINGW_TRIPLET} ABSOLUTE)
endif()
list(APPEND CMAKE_FIND_ROOT_PATH ${SONAVIRE_WINDOWS_DEPS})
set(ENV{PKG_CONFIG_LIBDIR}
    "${SONAVIRE_WINDOWS_DEPS}/lib/pkgconfig:/usr/${SONAVIRE_MINGW_TRIPLET}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

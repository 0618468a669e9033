# Cross build for 32-bit Windows with Debian's mingw-w64 (POSIX thread model, for std::thread).
# Its tests are built but not run here: running 32-bit Windows programs needs 32-bit Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(SONAVIRE_MINGW_TRIPLET i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)

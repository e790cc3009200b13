# Cross build of zconv.exe for 64-bit Windows with Debian's mingw-w64: the same sources, with room
# for files the 32-bit address space cannot hold twice (zlib's lengths stay 32 bits there).
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(ZCONV_MINGW x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)

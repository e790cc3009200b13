# What both Windows cross builds share, for Debian's mingw-w64 with ZCONV_MINGW set to its target
# triplet by the toolchain file that includes this one; run under wine for tests.
set(CMAKE_SYSTEM_NAME Windows)
# The posix thread model: GoogleTest needs std::mutex, which GCC 12's win32 model lacks.
set(CMAKE_C_COMPILER ${ZCONV_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZCONV_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${ZCONV_MINGW}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${ZCONV_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
# Everything static, so that the .exe needs only the DLLs every Windows system has.
set(ZLIB_USE_STATIC_LIBS ON)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# No link time in the header, so that two builds of the same sources are the same file; and the
# oldest Windows the imports allow (Vista, 6.0) in the header, so that an older one says so plainly.
string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -Wl,--no-insert-timestamp"
       " -Wl,--major-os-version,6,--minor-os-version,0,--major-subsystem-version,6,--minor-subsystem-version,0")

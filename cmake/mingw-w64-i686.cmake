# SPDX-License-Identifier: Apache-2.0
# Cross-compiling for 32-bit Windows with Debian's mingw-w64 (i686, POSIX threads, so
# std::thread and std::mutex work). The static libcrypto is found under OPENSSL_ROOT_DIR,
# which scripts/windows-openssl.sh prints (make windows passes it).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(VTAPA_MINGW_PREFIX i686-w64-mingw32)
set(CMAKE_C_COMPILER ${VTAPA_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VTAPA_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${VTAPA_MINGW_PREFIX}-windres)
set(CMAKE_AR ${VTAPA_MINGW_PREFIX}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${VTAPA_MINGW_PREFIX}-gcc-ranlib-posix CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${VTAPA_MINGW_PREFIX} ${OPENSSL_ROOT_DIR})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# libcrypto linked in, with the system libraries it needs (ws2_32, crypt32).
set(OPENSSL_USE_STATIC_LIBS TRUE)

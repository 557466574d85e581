# Cross build for 64-bit Windows with Debian's mingw-w64 (POSIX threads
# variant: std::thread and C++20 coroutines), linked statically so that the
# .exe files run without DLLs beside them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(ZINTRA_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER /usr/bin/${ZINTRA_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER /usr/bin/${ZINTRA_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER /usr/bin/${ZINTRA_MINGW_PREFIX}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${ZINTRA_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# The compiler calls itself "12-posix" and its numbers stop at the major
# version: the release it was built from is its package's version.
execute_process(COMMAND dpkg-query -W -f=\${Version} g++-mingw-w64-x86-64-posix
                OUTPUT_VARIABLE ZINTRA_MINGW_PACKAGE ERROR_QUIET)
if(ZINTRA_MINGW_PACKAGE MATCHES "^([0-9]+\\.[0-9]+\\.[0-9]+)")
  set(CMAKE_CXX_FLAGS_INIT "-DZINTRA_TOOLCHAIN_VERSION=${CMAKE_MATCH_1}")
endif()

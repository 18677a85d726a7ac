# Cross build for 64-bit Windows with Debian's mingw-w64 (posix threads), run
# under Wine. The MinGW runtime (libgcc, libstdc++, winpthread) is linked
# statically so that no runtime DLL has to sit beside the executables: with
# WINEDEBUG=-all a missing DLL shows only as exit code 53.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(NIMBO_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${NIMBO_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${NIMBO_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${NIMBO_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${NIMBO_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# -static with -Wl,-Bdynamic for the rest would be brittle; naming the
# runtime pieces keeps our own DLLs dynamic and the MinGW runtime static.
set(NIMBO_MINGW_STATIC_RUNTIME
    "-static-libgcc -static-libstdc++ -Wl,-Bstatic,--whole-archive -lwinpthread -Wl,--no-whole-archive,-Bdynamic")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${NIMBO_MINGW_STATIC_RUNTIME}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${NIMBO_MINGW_STATIC_RUNTIME}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${NIMBO_MINGW_STATIC_RUNTIME}")

# The package's own loader: the `wine` on the path is a wrapper script.
find_program(NIMBO_WINE64 NAMES wine64
             PATHS /usr/lib/wine /usr/lib/x86_64-linux-gnu/wine
             NO_DEFAULT_PATH)
if(NOT NIMBO_WINE64)
  find_program(NIMBO_WINE64 NAMES wine64 wine)
endif()
if(NIMBO_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${NIMBO_WINE64})
endif()

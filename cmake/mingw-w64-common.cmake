# What the Windows toolchains share; each sets KELBURN_MINGW_TRIPLE and CMAKE_SYSTEM_PROCESSOR first.
# The -posix compilers are the ones whose C++ library has std::thread; programs are linked
# statically so that they run without the compiler's DLLs beside them. Tests run under Wine.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${KELBURN_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KELBURN_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KELBURN_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${KELBURN_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

find_program(KELBURN_WINE wine REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${KELBURN_WINE})

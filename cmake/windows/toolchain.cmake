# Cross toolchain for the Windows program: mingw-w64 (posix thread model, for std::thread and
# std::mutex), a static runtime, and the libraries cross-built by scripts/windows/deps.sh.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(SV_WINDOWS_HOST x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${SV_WINDOWS_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${SV_WINDOWS_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${SV_WINDOWS_HOST}-windres)

# Where the cross-built libraries are (pkg-config files included); set by scripts/build.sh.
set(SV_WINDOWS_DEPS "" CACHE PATH "Prefix of the cross-built libraries")
set(CMAKE_FIND_ROOT_PATH /usr/${SV_WINDOWS_HOST} ${SV_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# try_compile projects read this file again without the cache, and the environment is the
# process's own: only the outer run may point pkg-config at the cross-built libraries.
if(SV_WINDOWS_DEPS)
  set(ENV{PKG_CONFIG_LIBDIR} ${SV_WINDOWS_DEPS}/lib/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "")
endif()

# One .exe: the C and C++ runtimes and winpthreads linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(ZLIB_USE_STATIC_LIBS ON)

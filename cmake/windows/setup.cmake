# The Windows build's view of the dependencies (included by the top-level CMakeLists.txt when
# cross-compiling with cmake/windows/toolchain.cmake).
#
# Header-only libraries come from the Debian packages in /usr/include, but only the ones named
# here, through a directory of links: the whole of /usr/include would put Linux system headers in
# front of mingw-w64's own.
set(SV_HOST_HEADERS nlohmann toml++ kainjow boost)
set(host_include ${CMAKE_BINARY_DIR}/host-include)
file(MAKE_DIRECTORY ${host_include})
foreach(h IN LISTS SV_HOST_HEADERS)
  file(CREATE_LINK /usr/include/${h} ${host_include}/${h} SYMBOLIC)
endforeach()
include_directories(SYSTEM ${host_include})

# Package files for the header-only libraries that the subsystems find by name.
set(config_dir ${CMAKE_BINARY_DIR}/host-packages)
file(WRITE ${config_dir}/nlohmann_json/nlohmann_jsonConfig.cmake
  "if(NOT TARGET nlohmann_json::nlohmann_json)\n  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)\nendif()\n")
file(WRITE ${config_dir}/tomlplusplus/tomlplusplusConfig.cmake
  "if(NOT TARGET tomlplusplus::tomlplusplus)\n  add_library(tomlplusplus::tomlplusplus INTERFACE IMPORTED GLOBAL)\nendif()\n")
set(nlohmann_json_DIR ${config_dir}/nlohmann_json CACHE PATH "" FORCE)
set(tomlplusplus_DIR ${config_dir}/tomlplusplus CACHE PATH "" FORCE)
# Boost (headers only) through the same links: the cross find root would not search /usr/include.
set(Boost_INCLUDE_DIR ${host_include} CACHE PATH "" FORCE)

# Windows 10 API level; no min/max macros from windows.h.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX _POSIX_THREAD_SAFE_FUNCTIONS)
# A few POSIX names the portable code uses (O_CLOEXEC, fsync, mkdir with a mode), and the socket
# headers by their POSIX names.
add_compile_options(-include ${CMAKE_SOURCE_DIR}/src/platform/windows/posix_compat.h)
include_directories(BEFORE SYSTEM ${CMAKE_SOURCE_DIR}/src/platform/windows/include)

# Host-built tools the build runs (the asset embedder) come from a native build.
set(SV_HOST_TOOLS "" CACHE PATH "Directory with the native build's assetgen")

# OpenSSL (cross-built by scripts/windows/deps.sh, static) for the TLS clients: find_package(OpenSSL)
# gives OpenSSL::SSL and OpenSSL::Crypto with the Windows system libraries they need. Found here
# so that a missing build fails at configure time.
set(OPENSSL_ROOT_DIR ${SV_WINDOWS_DEPS} CACHE PATH "" FORCE)
set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL 3 REQUIRED)

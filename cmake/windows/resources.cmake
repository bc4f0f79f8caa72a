# sorvanta.exe's icon and version resource (included by the top-level CMakeLists.txt after the
# program target, when cross-compiling for Windows). The icon is made from assets/logo.png at build
# time with icotool (Debian's icoutils); the version is the project's. windres runs as a command of
# its own: the compile options of the C++ sources are nothing it understands.
find_program(SV_ICOTOOL icotool)
if(NOT SV_ICOTOOL)
  message(FATAL_ERROR "icotool not found (scripts/install-deps.sh installs icoutils)")
endif()
set(SV_ICON ${CMAKE_BINARY_DIR}/sorvanta.ico)
add_custom_command(OUTPUT ${SV_ICON}
  COMMAND ${SV_ICOTOOL} -c -o ${SV_ICON} ${CMAKE_SOURCE_DIR}/assets/logo.png
  DEPENDS ${CMAKE_SOURCE_DIR}/assets/logo.png
  COMMENT "Making sorvanta.ico from assets/logo.png" VERBATIM)

set(rc ${CMAKE_BINARY_DIR}/sorvanta.rc)
set(res ${CMAKE_BINARY_DIR}/sorvanta_rc.o)
configure_file(${CMAKE_CURRENT_LIST_DIR}/sorvanta.rc.in ${rc} @ONLY)
add_custom_command(OUTPUT ${res}
  COMMAND ${CMAKE_RC_COMPILER} -O coff -i ${rc} -o ${res}
  DEPENDS ${rc} ${SV_ICON}
  COMMENT "Compiling the icon and version resource" VERBATIM)
add_custom_target(sorvanta_resources DEPENDS ${res})
add_dependencies(sorvanta sorvanta_resources)
target_sources(sorvanta PRIVATE ${res})
set_source_files_properties(${res} TARGET_DIRECTORY sorvanta PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)

# korimbel_shared_library(NAME INTERNAL): the shared library NAME, made of the objects of the
# static library INTERNAL (which the white-box tests link instead), with a soname from the project
# version and only the symbols that NAME.map beside the caller's CMakeLists.txt lets out.
function(korimbel_shared_library name internal)
  set(symbol_map ${CMAKE_CURRENT_SOURCE_DIR}/${name}.map)
  add_library(${name} SHARED $<TARGET_OBJECTS:${internal}>)
  set_target_properties(${name} PROPERTIES
    VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}
    LINK_DEPENDS ${symbol_map})
  target_link_options(${name} PRIVATE "LINKER:--version-script=${symbol_map}")
  target_link_libraries(${name} PRIVATE ${internal})
endfunction()

# The installed library folder as seen from the installed programs' folder: korimbel-site finds
# its libraries there, so an unpacked or relocated tree works as well as one under the prefix.
file(RELATIVE_PATH KORIMBEL_LIBDIR_FROM_BINDIR
  ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})

# korimbel_install_gzipped(FILE DESTINATION [COMPONENT NAME]): installs FILE (a file in the build
# tree) compressed as FILE.gz into DESTINATION, as part of the install component NAME if given.
# Debian wants manual pages and changelogs compressed with gzip -9n: no name or time stamp in the
# header, so the same input always gives the same bytes.
find_program(GZIP_PROGRAM gzip REQUIRED)
function(korimbel_install_gzipped file destination)
  cmake_parse_arguments(GZIPPED "" "COMPONENT" "" ${ARGN})
  get_filename_component(name ${file} NAME)
  string(MAKE_C_IDENTIFIER "gzip_${name}" target)
  add_custom_command(
    OUTPUT ${file}.gz
    COMMAND ${GZIP_PROGRAM} -n -9 -f -k ${file}
    DEPENDS ${file}
    COMMENT "Compressing ${name}")
  add_custom_target(${target} ALL DEPENDS ${file}.gz)
  if(GZIPPED_COMPONENT)
    install(FILES ${file}.gz DESTINATION ${destination} COMPONENT ${GZIPPED_COMPONENT})
  else()
    install(FILES ${file}.gz DESTINATION ${destination})
  endif()
endfunction()

# korimbel_library_symbols(PACKAGE LIBRARY TEMPLATE VERSION OUTPUT): writes the symbols control
# file OUTPUT of the library package PACKAGE from the library file LIBRARY, with dpkg-gensymbols
# and the symbols file TEMPLATE kept in this folder. Fails when a symbol that TEMPLATE lists is
# gone from the library, which breaks every program linked against it; a new symbol only shows
# up in the output (with VERSION), and belongs in TEMPLATE too.
#
# Also a script, for checking a library by hand or from a test:
#   cmake -DPACKAGE=... -DLIBRARY=... -DTEMPLATE=... -DVERSION=... -DOUTPUT=... -P library_symbols.cmake
function(korimbel_library_symbols package library template version output)
  find_program(KORIMBEL_GENSYMBOLS dpkg-gensymbols REQUIRED)
  get_filename_component(output_dir ${output} DIRECTORY)
  # dpkg-gensymbols reads the library from a package tree: one holding it alone.
  set(tree ${output_dir}/gensymbols-${package})
  file(REMOVE_RECURSE ${tree})
  file(MAKE_DIRECTORY ${tree}/lib)
  file(COPY ${library} DESTINATION ${tree}/lib FOLLOW_SYMLINK_CHAIN)
  get_filename_component(name ${library} NAME)
  execute_process(
    COMMAND ${KORIMBEL_GENSYMBOLS} -p${package} -P${tree} -v${version} -c1 -I${template}
            -O${output} -e${tree}/lib/${name}
    WORKING_DIRECTORY ${output_dir}
    RESULT_VARIABLE result
    OUTPUT_VARIABLE diff
    ERROR_VARIABLE errors)
  file(REMOVE_RECURSE ${tree})
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${package}: ${name} lacks symbols that ${template} lists:\n${diff}${errors}")
  endif()
  if(diff)
    message(WARNING "${package}: ${name} exports symbols that ${template} does not list yet:\n${diff}")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  korimbel_library_symbols(${PACKAGE} ${LIBRARY} ${TEMPLATE} ${VERSION} ${OUTPUT})
endif()

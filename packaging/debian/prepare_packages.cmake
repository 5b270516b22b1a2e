# Run by cpack (CPACK_PRE_BUILD_SCRIPTS) once each component is installed into its folder under
# CPACK_TEMPORARY_DIRECTORY, before the packages are made; what it sets here is what cpack's
# Debian generator reads next. It does for the packages what Debian's helpers would:
#  - strips the .comment and .note sections from every ELF file (cpack strips only symbols);
#  - writes each library package's symbols (checked against the library, see
#    library_symbols.cmake), shlibs and triggers control files;
#  - finds each library package's dependencies with dpkg-shlibdeps;
#  - lets dpkg-shlibdeps find the libraries of this build, with their symbols files, when it
#    runs for the packages of the programs.
include(${CPACK_KORIMBEL_DEBIAN_DIR}/library_symbols.cmake)

set(staging ${CPACK_TEMPORARY_DIRECTORY})
set(work ${CPACK_TOPLEVEL_DIRECTORY}/korimbel-debian)
file(REMOVE_RECURSE ${work})
file(MAKE_DIRECTORY ${work})
if(CPACK_PACKAGING_INSTALL_PREFIX)
  set(prefix ${CPACK_PACKAGING_INSTALL_PREFIX})
else()
  set(prefix /usr)
endif()

find_program(KORIMBEL_STRIP strip REQUIRED)
file(GLOB_RECURSE files LIST_DIRECTORIES false ${staging}/*)
foreach(file IN LISTS files)
  if(IS_SYMLINK ${file})
    continue()
  endif()
  file(READ ${file} magic LIMIT 4 HEX)
  if(magic STREQUAL "7f454c46")
    execute_process(
      COMMAND ${KORIMBEL_STRIP} --remove-section=.comment --remove-section=.note ${file}
      RESULT_VARIABLE result ERROR_VARIABLE errors)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "strip ${file}: ${errors}")
    endif()
  endif()
endforeach()

find_program(KORIMBEL_SHLIBDEPS dpkg-shlibdeps REQUIRED)
# dpkg-shlibdeps wants a debian/control in the folder it runs in, even an empty one.
file(WRITE ${work}/debian/control "")
set(private_dirs)
foreach(package soname IN ZIP_LISTS CPACK_KORIMBEL_LIBRARY_PACKAGES CPACK_KORIMBEL_LIBRARY_SONAMES)
  string(TOUPPER ${package} var)
  set(library ${staging}/${package}${prefix}/${CPACK_KORIMBEL_LIBDIR}/${soname})
  if(NOT EXISTS ${library})
    message(FATAL_ERROR "${package}: ${library} was not installed")
  endif()
  # ${work}/PACKAGE is a package tree as dpkg-shlibdeps knows them: DEBIAN/ with the control
  # files, and the library under lib/.
  set(tree ${work}/${package})
  set(control ${tree}/DEBIAN)
  file(MAKE_DIRECTORY ${control} ${tree}/lib)
  korimbel_library_symbols(${package} ${library}
    ${CPACK_KORIMBEL_DEBIAN_DIR}/${package}.symbols ${CPACK_KORIMBEL_VERSION} ${control}/symbols)
  string(REGEX REPLACE "^(.*)\\.so\\.([0-9]+)$" "\\1 \\2" shlib ${soname})
  file(WRITE ${control}/shlibs "${shlib} ${package} (>= ${CPACK_KORIMBEL_UPSTREAM_VERSION})\n")
  file(COPY ${CPACK_KORIMBEL_DEBIAN_DIR}/triggers DESTINATION ${control})
  set(CPACK_DEBIAN_${var}_PACKAGE_CONTROL_EXTRA
    ${control}/shlibs ${control}/symbols ${control}/triggers)

  file(COPY ${library} DESTINATION ${tree}/lib FOLLOW_SYMLINK_CHAIN)
  list(APPEND private_dirs ${tree}/lib)
  execute_process(
    COMMAND ${KORIMBEL_SHLIBDEPS} -O ${tree}/lib/${soname}
    WORKING_DIRECTORY ${work}
    RESULT_VARIABLE result
    OUTPUT_VARIABLE substvars
    ERROR_VARIABLE errors)
  if(NOT result EQUAL 0 OR NOT substvars MATCHES "shlibs:Depends=([^\n]*)")
    message(FATAL_ERROR "dpkg-shlibdeps ${soname}: ${errors}")
  endif()
  set(depends ${CMAKE_MATCH_1})
  if(CPACK_DEBIAN_${var}_PACKAGE_DEPENDS)
    string(PREPEND depends "${CPACK_DEBIAN_${var}_PACKAGE_DEPENDS}, ")
  endif()
  set(CPACK_DEBIAN_${var}_PACKAGE_DEPENDS "${depends}")
endforeach()
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${private_dirs})

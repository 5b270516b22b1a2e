# korimbel_add_test(target SOURCES file... [LIBRARIES library...] [LABELS label...]
#                   [RESOURCE_LOCKS lock...] [TIMEOUT seconds] [ENVIRONMENT NAME=value...]
#                   [GROUP target] [ONE_ENTRY test_name])
# Builds one test program and registers it with ctest: each GoogleTest case as an entry of its
# own, or with ONE_ENTRY the whole program as the one entry of that name (a suite whose cases
# share one costly fixture, or a program that is not a GoogleTest one). Every entry gets the
# labels, resource locks, time-out and environment given. GROUP names a target that builds this
# one too.
function(korimbel_add_test target)
  cmake_parse_arguments(PARSE_ARGV 1 TEST "" "TIMEOUT;GROUP;ONE_ENTRY"
    "SOURCES;LIBRARIES;LABELS;RESOURCE_LOCKS;ENVIRONMENT")
  if(NOT TEST_SOURCES)
    message(FATAL_ERROR "korimbel_add_test(${target}): no SOURCES")
  endif()
  add_executable(${target} ${TEST_SOURCES})
  target_link_libraries(${target} PRIVATE ${TEST_LIBRARIES})
  if(TEST_GROUP)
    add_dependencies(${TEST_GROUP} ${target})
  endif()

  # The ctest property each argument sets.
  set(property_of_LABELS LABELS)
  set(property_of_RESOURCE_LOCKS RESOURCE_LOCK)
  set(property_of_TIMEOUT TIMEOUT)
  set(property_of_ENVIRONMENT ENVIRONMENT)

  if(TEST_ONE_ENTRY)
    add_test(NAME ${TEST_ONE_ENTRY} COMMAND ${target})
    foreach(argument LABELS RESOURCE_LOCKS TIMEOUT ENVIRONMENT)
      if(DEFINED TEST_${argument})
        set_property(TEST ${TEST_ONE_ENTRY} PROPERTY ${property_of_${argument}} ${TEST_${argument}})
      endif()
    endforeach()
    return()
  endif()

  # gtest_discover_tests flattens list-valued properties (two labels become a label and a
  # property named after the second), so they are set by a script of our own that ctest reads
  # after the list of cases.
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 TEST_LIST ${target}_cases)
  set(settings "")
  foreach(argument LABELS RESOURCE_LOCKS TIMEOUT ENVIRONMENT)
    if(DEFINED TEST_${argument})
      string(APPEND settings " ${property_of_${argument}} [==[${TEST_${argument}}]==]")
    endif()
  endforeach()
  if(settings)
    set(script_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_properties.cmake)
    file(WRITE ${script_file}
      "foreach(case IN LISTS ${target}_cases)\n"
      "  set_tests_properties(\"\${case}\" PROPERTIES${settings})\n"
      "endforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script_file})
  endif()
endfunction()

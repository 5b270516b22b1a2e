# Hardening as Debian builds its packages: stack protector, read-only relocations bound at start,
# position-independent executables, and checked string and memory functions where the compiler
# optimises (_FORTIFY_SOURCE does nothing at -O0 and warns there).
#
# The sanitizer and fuzzing builds keep everything but _FORTIFY_SOURCE: its checked variants of
# memcpy, strcpy and the like would go around the sanitizers' own checks of those calls.
include(CheckPIESupported)
check_pie_supported(LANGUAGES CXX)

add_compile_options(-fstack-protector-strong)
add_link_options(LINKER:-z,relro LINKER:-z,now)

if(NOT KORIMBEL_SANITIZE AND NOT KORIMBEL_FUZZ
   AND NOT "${CMAKE_CXX_FLAGS} ${CMAKE_C_FLAGS}" MATCHES "_FORTIFY_SOURCE")
  add_compile_definitions($<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:_FORTIFY_SOURCE=2>)
endif()

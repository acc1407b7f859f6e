# What the sanitizer builds leave out, in one place: code inside libraries
# that are not built with the sanitizers.
#
# - huevane_sanitizer_suppressions: an object library of hooks the
#   sanitizers call at start-up (sanitizer_hooks.cpp), linked into every
#   program that reads or writes images, so that the program is checked the
#   same way wherever it runs. Empty in other builds.
# - tsan.supp: ThreadSanitizer's suppressions for the tests, the one file.
# - huevane_sanitizer_environment(): the environment the tests run with.

add_library(huevane_sanitizer_suppressions OBJECT ${CMAKE_CURRENT_LIST_DIR}/sanitizer_hooks.cpp)
huevane_warnings(huevane_sanitizer_suppressions)

set(HUEVANE_TSAN_SUPPRESSIONS ${CMAKE_CURRENT_LIST_DIR}/tsan.supp)

# huevane_sanitizer_environment(<variable> [TSAN_OPTIONS <option>...])
#
# Sets <variable> to the ENVIRONMENT test property for a test that runs code
# of the libraries tsan.supp names (in its own process or in a program it
# starts): under ThreadSanitizer, TSAN_OPTIONS with halt_on_error and the
# suppressions file, plus any options given; empty in other builds.
function(huevane_sanitizer_environment variable)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "TSAN_OPTIONS")
  set(environment "")
  if(HUEVANE_SANITIZE MATCHES "thread")
    set(options halt_on_error=1 ${arg_TSAN_OPTIONS} suppressions=${HUEVANE_TSAN_SUPPRESSIONS})
    list(JOIN options ":" options)
    set(environment "TSAN_OPTIONS=${options}")
  endif()
  set(${variable} "${environment}" PARENT_SCOPE)
endfunction()

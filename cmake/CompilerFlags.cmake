# Compiler flags of the project, each with the reason it is there.

option(HUEVANE_WERROR "Treat warnings as errors (on in CI)" OFF)

# Warnings for every target of the project. -Wswitch-enum makes a switch over
# an enumeration name every enumerator, so a new command or type cannot slip
# through a default branch unnoticed.
function(huevane_warnings target)
  if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wswitch-enum)
    if(HUEVANE_WERROR)
      target_compile_options(${target} PRIVATE -Werror)
    endif()
  else()
    message(FATAL_ERROR "Huevane builds with GCC or Clang only")
  endif()
endfunction()

# Flags for the sources of the effect itself: everything that computes a
# pixel value, and everything linked into the effect library.
#
# The effect's results are compared bit for bit, between builds and between
# Linux and Windows, so the floating-point arithmetic must be exactly the
# source's:
#   -ffp-contract=off  no fused multiply-add; GCC otherwise contracts a*b+c
#                      into an FMA whenever the target has one, which rounds
#                      once instead of twice and changes results.
#   never -ffast-math  it reorders, reassociates and drops rounding steps.
#   never -march=native the instruction set (and with it FMA, and the code
#                      that contraction or vectorisation picks) would depend
#                      on the machine that built the library.
#   -fno-trapping-math changes no result (no code here reads FP exception
#                      flags) and lets the compiler turn comparisons into
#                      selects instead of branches.
# Hidden visibility: the library exports EffectMain alone.
function(huevane_effect_flags target)
  huevane_warnings(${target})
  target_compile_options(${target} PRIVATE -ffp-contract=off -fno-trapping-math
                                           -fno-fast-math)
  set_target_properties(${target} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    C_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    POSITION_INDEPENDENT_CODE ON)
endfunction()

# Guard against flags that would break exactness reaching the effect through
# the environment or a cache entry.
foreach(var CMAKE_CXX_FLAGS CMAKE_C_FLAGS CMAKE_CXX_FLAGS_${CMAKE_BUILD_TYPE})
  if("${${var}}" MATCHES "-ffast-math|-march=native|-Ofast")
    message(FATAL_ERROR "${var} holds '${${var}}': the effect's arithmetic must stay exact")
  endif()
endforeach()

# Sanitizer builds: HUEVANE_SANITIZE is a comma-separated -fsanitize= list.
set(HUEVANE_SANITIZE "" CACHE STRING "Sanitizers to build with (address,undefined / thread)")
if(HUEVANE_SANITIZE)
  add_compile_options(-fsanitize=${HUEVANE_SANITIZE} -fno-omit-frame-pointer
                      -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${HUEVANE_SANITIZE})
endif()

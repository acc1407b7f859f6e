# The guard against inexact floating-point flags fires: configures the source
# tree in a scratch folder once per case below and checks that each inexact
# flag is refused with the variable, property or target that holds it, and
# that a configure without one succeeds. Configure only, without the tests,
# the command line and the benchmarks, so no heavy package is looked for.
# Usage: cmake -DSOURCE=<source tree> -DSCRATCH=<folder> -DGENERATOR=<generator>
#              -DTOOLCHAIN=<toolchain file> | -DC_COMPILER=<cc> -DCXX_COMPILER=<c++>
#              -P check_flag_guard.cmake
cmake_minimum_required(VERSION 3.25)

set(failures "")

# One case: a name, the cache settings of its configure (VAR=value each), an
# optional piece of CMake code run right after project() (as a toolchain or
# a wrapper could), and either the lines the refusal must hold (REFUSED) or
# nothing, for a configure that must succeed.
function(guard_case name)
  cmake_parse_arguments(PARSE_ARGV 1 case "" "INCLUDE" "SETTINGS;REFUSED")
  string(MAKE_C_IDENTIFIER "${name}" folder)
  set(build ${SCRATCH}/${folder})
  file(REMOVE_RECURSE ${build})
  file(MAKE_DIRECTORY ${build})
  set(args -S ${SOURCE} -B ${build} -G ${GENERATOR}
      -DHUEVANE_BUILD_TESTS=OFF -DHUEVANE_BUILD_CLI=OFF -DHUEVANE_BUILD_BENCH=OFF)
  if(TOOLCHAIN)
    list(APPEND args -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN})
  else()
    list(APPEND args -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER})
  endif()
  foreach(setting IN LISTS case_SETTINGS)
    list(APPEND args "-D${setting}")
  endforeach()
  if(case_INCLUDE)
    file(WRITE ${build}/inject.cmake "${case_INCLUDE}\n")
    list(APPEND args -DCMAKE_PROJECT_INCLUDE=${build}/inject.cmake)
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} ${args}
                  OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE result)

  set(problems "")
  if(case_REFUSED)
    if(result EQUAL 0)
      list(APPEND problems "configure succeeded")
    endif()
    foreach(line IN LISTS case_REFUSED)
      string(FIND "${out}" "${line}" at)
      if(at EQUAL -1)
        list(APPEND problems "no \"${line}\"")
      endif()
    endforeach()
  else()
    if(NOT result EQUAL 0)
      list(APPEND problems "configure failed (${result})")
    endif()
    # The check ran, rather than the configure skipping it.
    string(FIND "${out}" "No inexact floating-point flags reach" at)
    if(at EQUAL -1)
      list(APPEND problems "the flag check did not report")
    endif()
  endif()

  if(problems)
    list(JOIN problems ", " problems)
    message("FAIL ${name}: ${problems}\n${out}")
    set(failures "${failures}${name}\n" PARENT_SCOPE)
  else()
    message(STATUS "ok   ${name}")
    file(REMOVE_RECURSE ${build})
  endif()
endfunction()

guard_case("no inexact flag, near misses allowed"
  SETTINGS CMAKE_BUILD_TYPE=Release
           "CMAKE_CXX_FLAGS=-mtune=native -mfma -ffp-contract=off -fno-fast-math -fno-finite-math-only"
           "CMAKE_MODULE_LINKER_FLAGS=-fno-unsafe-math-optimizations")

# The per-configuration variable of the build type itself, once misspelt by
# the check, and variables of configurations not being built.
guard_case("compile and module link flags of the built and other configurations"
  SETTINGS CMAKE_BUILD_TYPE=Release CMAKE_CXX_FLAGS_RELEASE=-Ofast
           CMAKE_MODULE_LINKER_FLAGS=-ffast-math
           "CMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g -ffp-contract=fast"
  REFUSED "CMAKE_CXX_FLAGS_RELEASE holds -Ofast"
          "CMAKE_MODULE_LINKER_FLAGS holds -ffast-math"
          "CMAKE_C_FLAGS_RELWITHDEBINFO holds -ffp-contract=fast")

guard_case("shared, executable and standard-library link settings"
  SETTINGS CMAKE_BUILD_TYPE=Debug
           CMAKE_SHARED_LINKER_FLAGS_MINSIZEREL=-funsafe-math-optimizations
           CMAKE_EXE_LINKER_FLAGS_DEBUG=-mdaz-ftz
           CMAKE_CXX_STANDARD_LIBRARIES=-ffast-math
  REFUSED "CMAKE_SHARED_LINKER_FLAGS_MINSIZEREL holds -funsafe-math-optimizations"
          "CMAKE_EXE_LINKER_FLAGS_DEBUG holds -mdaz-ftz"
          "CMAKE_CXX_STANDARD_LIBRARIES holds -ffast-math")

# A build type in lower case still selects the upper-case variable.
guard_case("custom build type and configuration types"
  SETTINGS CMAKE_BUILD_TYPE=profile CMAKE_CXX_FLAGS_PROFILE=-ffinite-math-only
           CMAKE_CONFIGURATION_TYPES=Coverage CMAKE_C_FLAGS_COVERAGE=-fno-signed-zeros
           "CMAKE_CXX_FLAGS=-O2 -march=native -ffp-contract=on"
  REFUSED "CMAKE_CXX_FLAGS_PROFILE holds -ffinite-math-only"
          "CMAKE_C_FLAGS_COVERAGE holds -fno-signed-zeros"
          "CMAKE_CXX_FLAGS holds -march=native"
          "CMAKE_CXX_FLAGS holds -ffp-contract=on")

# Options added to the top-level directory reach every effect target; the
# refusal names the directory and the targets, which the check reads once
# every target exists.
guard_case("directory compile and link options, through generator expressions too"
  INCLUDE "add_compile_options(-fassociative-math)\nadd_link_options($<$<CONFIG:Release>:-freciprocal-math>)"
  SETTINGS CMAKE_BUILD_TYPE=Release
  REFUSED "COMPILE_OPTIONS of directory . holds -fassociative-math"
          "COMPILE_OPTIONS of target huevane_effect holds -fassociative-math"
          "COMPILE_OPTIONS of target huevane holds -fassociative-math"
          "LINK_OPTIONS of target huevane holds -freciprocal-math")

if(failures)
  message(FATAL_ERROR "cases that failed:\n${failures}")
endif()

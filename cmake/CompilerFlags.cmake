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
  set_property(GLOBAL APPEND PROPERTY HUEVANE_EFFECT_TARGETS ${target})
  target_compile_options(${target} PRIVATE -ffp-contract=off -fno-trapping-math
                                           -fno-fast-math)
  set_target_properties(${target} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    C_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    POSITION_INDEPENDENT_CODE ON)
endfunction()

# Flags that would make the effect's results differ from its source's
# arithmetic, each with the reason; huevane_check_exact_flags refuses them
# wherever they could reach the effect. Pairs of flag and reason (a reason
# holds no semicolon).
#
# Allowed on purpose: -mtune=native only schedules instructions; -mfma,
# -mavx2 and -march=x86-64-v3 add instructions, but contraction is the only
# way they could change a result and -ffp-contract=off is on every effect
# source and every user of colour/hls.h.
set(HUEVANE_INEXACT_FLAGS
  -ffast-math "reorders and reassociates arithmetic and drops rounding steps, and when linking it adds start-up code that flushes denormals to zero for the whole process"
  -Ofast "-O3 with -ffast-math"
  -funsafe-math-optimizations "reassociates and uses approximate reciprocals, and when linking it adds the same start-up code as -ffast-math"
  -fassociative-math "reorders sums and products, which rounds differently"
  -freciprocal-math "turns x / y into x * (1 / y), which rounds twice"
  -ffinite-math-only "assumes no NaN or infinity and drops the code that handles them"
  -fno-signed-zeros "folds x + 0.0 to x and loses the sign of a zero"
  -ffp-contract=fast "fuses a*b+c into one FMA, which rounds once instead of twice"
  -ffp-contract=on "fuses a*b+c within an expression, which rounds once instead of twice"
  -march=native "makes the instruction set, and the code built from it, depend on the machine that built the library"
  -mdaz-ftz "links in the start-up code that flushes denormals for the whole process"
)

# The flags of HUEVANE_INEXACT_FLAGS that text holds, as whole words; text may
# be a command line or a property's list, generator expressions included.
function(_huevane_inexact_flags_in out text)
  set(found "")
  list(LENGTH HUEVANE_INEXACT_FLAGS count)
  math(EXPR last "${count} - 2")
  foreach(i RANGE 0 ${last} 2)
    list(GET HUEVANE_INEXACT_FLAGS ${i} flag)
    if(text MATCHES "(^|[ \t;:>\"'])${flag}($|[ \t;>\"',])")
      list(APPEND found ${flag})
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Appends a line to the caller's offences for each inexact flag that value
# holds; what names where the value comes from.
function(_huevane_check_value what value)
  _huevane_inexact_flags_in(found "${value}")
  foreach(flag IN LISTS found)
    list(FIND HUEVANE_INEXACT_FLAGS ${flag} index)
    math(EXPR index "${index} + 1")
    list(GET HUEVANE_INEXACT_FLAGS ${index} reason)
    list(APPEND offences "  ${what} holds ${flag}: ${reason}")
  endforeach()
  set(offences "${offences}" PARENT_SCOPE)
endfunction()

# Refuses every inexact flag that reaches the effect's targets (those given to
# huevane_effect_flags) or a program that loads the effect: the flag variables
# for every configuration, as the top-level directory and each effect
# target's directory see them at the end of configuration; the directories'
# compile and link options; the targets' own options, link items and source
# files' options; and the interface options of everything they link.
# Called at the end of the top-level CMakeLists, after every target exists.
# (Non-definition flags given to add_definitions() cannot be read back; the
# build uses add_compile_options and target_compile_options instead.)
function(huevane_check_exact_flags)
  get_property(targets GLOBAL PROPERTY HUEVANE_EFFECT_TARGETS)
  if(NOT targets)
    message(FATAL_ERROR "no effect targets were registered: nothing to check the flags of")
  endif()
  set(offences "")

  # Every configuration: the standard four, and any other the build names.
  set(configs DEBUG RELEASE RELWITHDEBINFO MINSIZEREL)
  foreach(config IN LISTS CMAKE_BUILD_TYPE CMAKE_CONFIGURATION_TYPES)
    string(TOUPPER "${config}" config)
    list(APPEND configs ${config})
  endforeach()
  list(REMOVE_DUPLICATES configs)
  # Compile flags reach the effect's objects; module and shared linker flags
  # its link (with -ffast-math the compiler driver links in start-up code
  # that flushes denormals); executable linker flags the programs that load
  # it (the tests and the digest), which would then run it in a process that
  # flushes denormals.
  set(variables "")
  foreach(base CMAKE_C_FLAGS CMAKE_CXX_FLAGS CMAKE_MODULE_LINKER_FLAGS
               CMAKE_SHARED_LINKER_FLAGS CMAKE_EXE_LINKER_FLAGS)
    list(APPEND variables ${base})
    foreach(config IN LISTS configs)
      list(APPEND variables ${base}_${config})
    endforeach()
  endforeach()
  # Flags given with the compiler's name, and link items every link gets.
  list(APPEND variables CMAKE_C_COMPILER_ARG1 CMAKE_CXX_COMPILER_ARG1
                        CMAKE_C_STANDARD_LIBRARIES CMAKE_CXX_STANDARD_LIBRARIES)

  set(directories ${CMAKE_SOURCE_DIR})
  foreach(target IN LISTS targets)
    get_target_property(directory ${target} SOURCE_DIR)
    list(APPEND directories ${directory})
  endforeach()
  list(REMOVE_DUPLICATES directories)

  foreach(var IN LISTS variables)
    _huevane_check_value(${var} "${${var}}")
  endforeach()
  foreach(directory IN LISTS directories)
    file(RELATIVE_PATH name ${CMAKE_SOURCE_DIR} ${directory})
    if(name STREQUAL "")
      set(name .)
    endif()
    # A directory may set a flag variable of its own, which its targets use.
    if(NOT directory STREQUAL CMAKE_SOURCE_DIR)
      foreach(var IN LISTS variables)
        get_directory_property(value DIRECTORY ${directory} DEFINITION ${var})
        if(NOT value STREQUAL "${${var}}")
          _huevane_check_value("${var} in directory ${name}" "${value}")
        endif()
      endforeach()
    endif()
    # A subdirectory starts with its parent's options: name each once.
    foreach(property COMPILE_OPTIONS LINK_OPTIONS)
      get_directory_property(value DIRECTORY ${directory} ${property})
      get_directory_property(top DIRECTORY ${CMAKE_SOURCE_DIR} ${property})
      if(directory STREQUAL CMAKE_SOURCE_DIR OR NOT value STREQUAL top)
        _huevane_check_value("${property} of directory ${name}" "${value}")
      endif()
    endforeach()
  endforeach()

  set(properties COMPILE_OPTIONS COMPILE_FLAGS LINK_OPTIONS LINK_FLAGS LINK_LIBRARIES)
  foreach(config IN LISTS configs)
    list(APPEND properties LINK_FLAGS_${config})
  endforeach()
  set(interface_properties INTERFACE_COMPILE_OPTIONS INTERFACE_LINK_OPTIONS
                           INTERFACE_LINK_LIBRARIES)
  set(queue ${targets})
  set(seen "")
  while(queue)
    list(POP_FRONT queue target)
    if(target IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${target})
    set(checked ${interface_properties})
    if(target IN_LIST targets)
      list(APPEND checked ${properties})
      # Options set on single source files.
      get_target_property(directory ${target} SOURCE_DIR)
      get_target_property(sources ${target} SOURCES)
      foreach(source IN LISTS sources)
        if(source MATCHES "^\\$<")
          continue()
        endif()
        cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${directory})
        foreach(property COMPILE_OPTIONS COMPILE_FLAGS)
          get_source_file_property(value ${source} TARGET_DIRECTORY ${target} ${property})
          _huevane_check_value("${property} of ${source}" "${value}")
        endforeach()
      endforeach()
    endif()
    foreach(property IN LISTS checked)
      get_target_property(value ${target} ${property})
      _huevane_check_value("${property} of target ${target}" "${value}")
    endforeach()
    # Whatever the target links passes its interface options on.
    foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
      get_target_property(items ${target} ${property})
      foreach(item IN LISTS items)
        string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" item "${item}")
        if(TARGET "${item}")
          list(APPEND queue ${item})
        endif()
      endforeach()
    endforeach()
  endwhile()

  if(offences)
    list(JOIN offences "\n" offences)
    message(FATAL_ERROR "Flags that would make the effect's arithmetic inexact:\n${offences}")
  endif()
  list(JOIN targets ", " names)
  message(STATUS "No inexact floating-point flags reach ${names}")
endfunction()

# Sanitizer builds: HUEVANE_SANITIZE is a comma-separated -fsanitize= list.
set(HUEVANE_SANITIZE "" CACHE STRING "Sanitizers to build with (address,undefined / thread)")
if(HUEVANE_SANITIZE)
  add_compile_options(-fsanitize=${HUEVANE_SANITIZE} -fno-omit-frame-pointer
                      -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${HUEVANE_SANITIZE})
endif()

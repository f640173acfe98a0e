# How fast the project builds: the linker, the amount of debug information, and the optimisation of
# the test programs' own sources. None of it changes what is compiled into the shipped program.

# lld links the test programs several times faster than the default linker; a build falls back to
# the default one where lld is not installed.
set(OMBRIX_LINKER "lld" CACHE STRING "Linker passed to the compiler as -fuse-ld (empty: the compiler's default)")
if(OMBRIX_LINKER)
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-fuse-ld=${OMBRIX_LINKER}" OMBRIX_HAVE_LINKER_${OMBRIX_LINKER})
  if(OMBRIX_HAVE_LINKER_${OMBRIX_LINKER})
    add_link_options(-fuse-ld=${OMBRIX_LINKER})
  else()
    message(STATUS "Linker ${OMBRIX_LINKER} not found: using the compiler's default")
  endif()
endif()

# Debug information: "full" (-g), "lines" (-g1: stack traces with file and line, no variables) or
# "none". scripts/test builds with "lines", which halves the objects; the sanitizer builds add -g
# after it, so their reports keep full information.
set(OMBRIX_DEBUG_INFO "full" CACHE STRING "Debug information in RelWithDebInfo and Debug builds: full, lines or none")
set_property(CACHE OMBRIX_DEBUG_INFO PROPERTY STRINGS full lines none)
if(OMBRIX_DEBUG_INFO STREQUAL "lines")
  add_compile_options($<$<CONFIG:RelWithDebInfo,Debug>:-g1>)
elseif(OMBRIX_DEBUG_INFO STREQUAL "none")
  add_compile_options($<$<CONFIG:RelWithDebInfo,Debug>:-g0>)
elseif(NOT OMBRIX_DEBUG_INFO STREQUAL "full")
  message(FATAL_ERROR "OMBRIX_DEBUG_INFO is full, lines or none, not '${OMBRIX_DEBUG_INFO}'")
endif()

# The test programs' own sources (fixtures, fakes, GoogleTest's templates) are compiled with -O1:
# the code under test keeps the build type's optimisation, and these sources, half of the build,
# compile about a quarter faster.
set(OMBRIX_TEST_OPTIMIZATION "-O1" CACHE STRING "Optimisation of the test programs' own sources in optimised builds (empty: the build type's)")
function(ombrix_test_compile_options target)
  if(OMBRIX_TEST_OPTIMIZATION)
    target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo,Release>:${OMBRIX_TEST_OPTIMIZATION}>)
  endif()
endfunction()

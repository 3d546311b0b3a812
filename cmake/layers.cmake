# Helpers of the top-level CMakeLists: include roots per layer and the
# compiler flags of every target.

# Give `target` the include root of `layer`: a directory in the build tree
# that holds only the link `<layer>` -> src/<layer>, so that sources write
# `#include "<layer>/name.h"` and a header of a layer the target does not
# link is simply not found.  PUBLIC passes the root on to the targets that
# link this one, PRIVATE keeps it to the target itself.
function(dead_band_layer target layer scope)
  set(root "${PROJECT_BINARY_DIR}/layers/${layer}")
  file(MAKE_DIRECTORY "${root}")
  if(NOT EXISTS "${root}/${layer}")
    file(CREATE_LINK "${PROJECT_SOURCE_DIR}/src/${layer}" "${root}/${layer}" SYMBOLIC)
  endif()
  target_include_directories(${target} ${scope} "${root}")
endfunction()

# Warnings, aliasing and the sanitizers, for GCC and Clang; other compilers
# get their defaults.
function(dead_band_compiler_flags target)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "^(GNU|Clang|AppleClang)$")
    return()
  endif()
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion -fno-strict-aliasing)
  if(DEAD_BAND_WARNINGS_AS_ERRORS)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  if(DEAD_BAND_SANITIZE)
    target_compile_options(${target} PRIVATE
      -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
endfunction()

# The fuzzer's instrumentation; libFuzzer itself is linked by the fuzzer.
function(dead_band_fuzz_flags target)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "DEAD_BAND_FUZZ needs clang (CMAKE_CXX_COMPILER=clang++)")
  endif()
  target_compile_options(${target} PRIVATE
    -g -O2 -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined)
endfunction()

# Probe sources for .ci/layers.sh: one target per include a layer may or may
# not make, each built on its own (they are not part of `all`).  Every probe
# is compiled with the include roots and libraries of the layer it stands
# for, so a probe that must fail fails only because the layer rules say so.
function(dead_band_layer_probe name layer link header)
  set(source "${PROJECT_BINARY_DIR}/probes/${name}.cpp")
  file(WRITE "${source}" "#include ${header}\nint probe_${name}() { return 0; }\n")
  add_library(probe_${name} OBJECT EXCLUDE_FROM_ALL "${source}")
  if(link)
    target_link_libraries(probe_${name} PRIVATE ${link})
  endif()
  if(layer STREQUAL "dead_band" OR layer STREQUAL "tools_native")
    dead_band_layer(probe_${name} ${layer} PRIVATE)
  endif()
  dead_band_compiler_flags(probe_${name})
endfunction()

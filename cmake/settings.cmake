# Compiler settings shared by every target, as INTERFACE targets.
add_library(velto_settings INTERFACE)
# A 64-bit time_t in all our code, also on the 32-bit device, so that its wall clock, file
# times and time stamps stay right past 2038-01-19; glibc takes it only with 64-bit offsets.
target_compile_definitions(velto_settings INTERFACE
  _FILE_OFFSET_BITS=64 _TIME_BITS=64
  $<$<CONFIG:Debug>:_GLIBCXX_ASSERTIONS>)
# GCC for 32-bit ARM notes at each function that passes some structs by value (std::vector's
# iterators among them) that their passing changed in GCC 7.1. Every part of the device's
# programs and libraries is built by a later GCC, so the note never applies; silenced so that
# a real warning stands out of the armhf build.
target_compile_options(velto_settings INTERFACE
  $<$<AND:$<CXX_COMPILER_ID:GNU>,$<STREQUAL:${CMAKE_SYSTEM_PROCESSOR},arm>>:-Wno-psabi>)

# The time_t size of the C libraries we link: 32 for Debian 12 armhf, 64 for Debian 13 armhf
# and for 64-bit systems. The device toolchain files set it.
if(NOT DEFINED VELTO_LIBRARY_TIME_BITS)
  set(VELTO_LIBRARY_TIME_BITS 64)
endif()
if(NOT VELTO_LIBRARY_TIME_BITS MATCHES "^(32|64)$")
  message(FATAL_ERROR "VELTO_LIBRARY_TIME_BITS is 32 or 64, not '${VELTO_LIBRARY_TIME_BITS}'")
endif()
# Kept in the cache for the tests, which expect what each device OS can do past 2038.
set(VELTO_LIBRARY_TIME_BITS ${VELTO_LIBRARY_TIME_BITS} CACHE INTERNAL "time_t size of the libraries")

# velto_library_time(SOURCE...): sources whose calls pass a library's own time_t (by value or
# in a struct), built with the library's time size instead of ours; they convert to fixed-width
# values at the boundary. Call it in the directory that builds them.
function(velto_library_time)
  set_property(SOURCE ${ARGN} APPEND PROPERTY COMPILE_DEFINITIONS
    VELTO_LIBRARY_TIME_BITS=${VELTO_LIBRARY_TIME_BITS})
  if(VELTO_LIBRARY_TIME_BITS EQUAL 32)
    # After the target's -D_TIME_BITS=64 on the command line, so it wins.
    set_property(SOURCE ${ARGN} APPEND PROPERTY COMPILE_OPTIONS -U_TIME_BITS)
  endif()
endfunction()

add_library(velto_warnings INTERFACE)
target_compile_options(velto_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion -Wold-style-cast
  -Wnull-dereference -Wsuggest-override
  $<$<CXX_COMPILER_ID:GNU>:-Wlogical-op>  # GCC only; clang rejects it
  $<$<BOOL:${VELTO_WERROR}>:-Werror>)

if(VELTO_SANITIZE)
  target_compile_options(velto_settings INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(velto_settings INTERFACE -fsanitize=address,undefined)
endif()

# The fuzz build: every library carries libFuzzer's coverage hooks and the sanitizers; the
# targets under fuzz/ link libFuzzer's own main. Debian's clang brings libFuzzer.
if(VELTO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VELTO_FUZZ needs clang: configure with -DCMAKE_CXX_COMPILER=clang++")
  endif()
  target_compile_options(velto_settings INTERFACE
    -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(velto_settings INTERFACE -fsanitize=address,undefined)
endif()

# clang-tidy beside the compiler: every source of ours is checked as it compiles, and a finding
# stops the build (.clang-tidy makes them errors). ./dev tidy runs the same checks without a
# build. A GCC build hands clang-tidy GCC's flags, of which clang does not know every warning.
if(VELTO_CLANG_TIDY)
  find_program(VELTO_CLANG_TIDY_PROGRAM clang-tidy REQUIRED)
  set(CMAKE_CXX_CLANG_TIDY ${VELTO_CLANG_TIDY_PROGRAM} --extra-arg=-Wno-unknown-warning-option)
endif()

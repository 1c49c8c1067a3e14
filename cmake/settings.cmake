# Compiler settings shared by every target, as INTERFACE targets.
add_library(velto_settings INTERFACE)
target_compile_definitions(velto_settings INTERFACE
  _FILE_OFFSET_BITS=64
  $<$<CONFIG:Debug>:_GLIBCXX_ASSERTIONS>)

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

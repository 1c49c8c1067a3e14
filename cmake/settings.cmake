# Compiler settings shared by every target, as INTERFACE targets.
add_library(velto_settings INTERFACE)
target_compile_definitions(velto_settings INTERFACE
  _FILE_OFFSET_BITS=64
  $<$<CONFIG:Debug>:_GLIBCXX_ASSERTIONS>)

add_library(velto_warnings INTERFACE)
target_compile_options(velto_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion -Wold-style-cast
  -Wnull-dereference -Wlogical-op -Wsuggest-override
  $<$<BOOL:${VELTO_WERROR}>:-Werror>)

if(VELTO_SANITIZE)
  target_compile_options(velto_settings INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(velto_settings INTERFACE -fsanitize=address,undefined)
endif()

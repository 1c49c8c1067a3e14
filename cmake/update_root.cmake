# velto_read_update_root(ROOT KEY OUT): the text of the root document file ROOT, which a build
# embeds (VELTO_UPDATE_ROOT) as the root its devices' trust starts from, into OUT; empty when
# ROOT is. A configure error when KEY (VELTO_UPDATE_PUBLIC_KEY) is given too, or when ROOT is no
# file of a root document's shape within its 64 KiB. Only the shape is checked here: the device
# parses and checks the document in full when it first checks a manifest, so a document this
# lets through but the device cannot read refuses every manifest rather than none.
# Also run by itself in the tests: cmake -DROOT=... -DKEY=... -P cmake/update_root.cmake.
function(velto_read_update_root root key out)
  set(${out} "" PARENT_SCOPE)
  if(NOT root)
    return()
  endif()
  if(key)
    message(FATAL_ERROR "VELTO_UPDATE_ROOT and VELTO_UPDATE_PUBLIC_KEY are both set: a build "
                        "trusts one of them, so give only one")
  endif()
  if(NOT EXISTS "${root}")
    message(FATAL_ERROR "VELTO_UPDATE_ROOT: no file ${root}")
  endif()
  file(SIZE "${root}" size)
  if(size GREATER 65536)
    message(FATAL_ERROR "VELTO_UPDATE_ROOT: ${root} holds ${size} bytes, more than the 65536 a "
                        "root document may")
  endif()
  file(READ "${root}" text)
  # One JSON object with "signed" and "signatures", typed a root; the raw string literal the
  # text is embedded in must not end inside it.
  if(NOT text MATCHES "^[ \t\r\n]*{"
     OR NOT text MATCHES "\"signed\"[ \t\r\n]*:"
     OR NOT text MATCHES "\"signatures\"[ \t\r\n]*:"
     OR NOT text MATCHES "\"type\"[ \t\r\n]*:[ \t\r\n]*\"velto-root\""
     OR text MATCHES "\\)velto_root")
    message(FATAL_ERROR "VELTO_UPDATE_ROOT: ${root} holds no root document (veltopack root "
                        "init writes one)")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  velto_read_update_root("${ROOT}" "${KEY}" text)
  string(LENGTH "${text}" length)
  message(STATUS "root document of ${length} bytes")
endif()

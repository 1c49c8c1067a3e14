# Cross build for the device running Debian 13 (trixie) armhf, whose libraries use a 64-bit
# time_t. The compiler is this machine's arm-linux-gnueabihf-g++ (gcc 12); headers and
# libraries come from a Debian 13 armhf root built with Debian's own tools, given as
# VELTO_DEVICE_SYSROOT (`./dev build --arch armhf-trixie` builds or finds it:
# tests/harness/debian_root.py).
if(NOT VELTO_DEVICE_SYSROOT OR NOT EXISTS "${VELTO_DEVICE_SYSROOT}/etc/debian_version")
  message(FATAL_ERROR "VELTO_DEVICE_SYSROOT must name a Debian armhf root (got '${VELTO_DEVICE_SYSROOT}')")
endif()
# Seen again by the compiler checks, which run with this file in their own project.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VELTO_DEVICE_SYSROOT)

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_SYSROOT "${VELTO_DEVICE_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH "${VELTO_DEVICE_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${VELTO_DEVICE_SYSROOT}")
set(ENV{PKG_CONFIG_LIBDIR}
    "${VELTO_DEVICE_SYSROOT}/usr/lib/arm-linux-gnueabihf/pkgconfig:${VELTO_DEVICE_SYSROOT}/usr/share/pkgconfig")

set(root_libs "${VELTO_DEVICE_SYSROOT}/usr/lib/arm-linux-gnueabihf")
# The cross compiler brings its own glibc 2.36 headers and libraries, searched before the
# sysroot's; the root's glibc is newer and the root's libraries are built against it. So the
# C library comes from the root only: its headers after gcc's own C++ ones (-nostdinc keeps
# the cross glibc out), its start files (-B) and libraries (-L) first.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include
                OUTPUT_VARIABLE gcc_include OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpversion
                OUTPUT_VARIABLE gcc_version OUTPUT_STRIP_TRAILING_WHITESPACE)
# <prefix>/lib/gcc-cross/arm-linux-gnueabihf/12/include -> <prefix>/arm-linux-gnueabihf/include/c++/12
get_filename_component(cxx_include
  "${gcc_include}/../../../../../arm-linux-gnueabihf/include/c++/${gcc_version}" ABSOLUTE)
if(NOT EXISTS "${cxx_include}/vector")
  message(FATAL_ERROR "the cross compiler's C++ headers are not in ${cxx_include}")
endif()
string(JOIN " " include_flags -nostdinc
  -isystem "${cxx_include}" -isystem "${cxx_include}/arm-linux-gnueabihf"
  -isystem "${cxx_include}/backward" -isystem "${gcc_include}"
  -isystem "${VELTO_DEVICE_SYSROOT}/usr/include/arm-linux-gnueabihf"
  -isystem "${VELTO_DEVICE_SYSROOT}/usr/include")
set(CMAKE_C_FLAGS_INIT "${include_flags}")
set(CMAKE_CXX_FLAGS_INIT "${include_flags}")
set(link_flags "-B${root_libs}/ -L${root_libs}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${link_flags}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${link_flags}")
# Debian 13's C++ libraries (fmt, gtest) are built by g++ 14 and need its newer libstdc++
# (for example __cxa_call_terminate): link against the root's libstdc++.so.6, named before the
# g++ 12 one the driver adds. Our code compiled with the g++ 12 headers runs on it, as any
# program built for an older libstdc++ does. A static g++ 12 libstdc++ cannot serve the root's
# shared libraries, which need the newer symbols at link time.
set(CMAKE_CXX_STANDARD_LIBRARIES "${root_libs}/libstdc++.so.6")

# Programs and unit tests run under qemu-user through the root's own dynamic loader and
# libraries; unlike qemu-arm -L, this leaves every other file the program opens (/etc/hosts,
# the CA bundle) to the machine or the test sandbox.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm "${VELTO_DEVICE_SYSROOT}/lib/ld-linux-armhf.so.3"
    --library-path "${root_libs}")

# Debian 13's armhf libraries use a 64-bit time_t (cmake/settings.cmake).
set(VELTO_LIBRARY_TIME_BITS 64)

# Cross-compiles for 32-bit ARM hubs (Debian armhf) with g++-arm-linux-gnueabihf, against the
# armhf builds of the libraries installed beside the native ones (dpkg multiarch).
# Test programs run under qemu-user, which also lets gtest_discover_tests list the tests.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

# Multiarch keeps armhf libraries in /usr/lib/arm-linux-gnueabihf and their CMake packages in
# /usr/lib/arm-linux-gnueabihf/cmake; headers are shared in /usr/include.
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu/cmake)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Programs run with the armhf C library of the multiarch install (/lib/ld-linux-armhf.so.3 and
# /usr/lib/arm-linux-gnueabihf). No "-L /usr/arm-linux-gnueabihf": that mixes the cross
# toolchain's copy of the C library with the multiarch one, and threads then crash.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm)

# GCC notes every std::map iterator passed by value that its ARM calling convention changed in
# GCC 7.1; everything here is built with GCC 12, so the notes say nothing.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)

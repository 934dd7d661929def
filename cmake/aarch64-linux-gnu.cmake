# Cross-compiling for 64-bit ARM with Debian's cross compiler and the arm64 -dev packages of
# multiarch (scripts/setup arm64 installs both). The programs and tests it builds run under
# qemu-user (`qemu-aarch64 PROGRAM`), which ctest does by itself.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
# Libraries and their CMake files come from the arm64 packages, programs from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
# Tests and gtest_discover_tests run the arm64 programs through the emulator, on the arm64 C
# library of multiarch (/lib/ld-linux-aarch64.so.1 and /lib/aarch64-linux-gnu), which the -dev
# packages bring and which the system's library cache lists. Not with -L /usr/aarch64-linux-gnu:
# that takes the cross package's dynamic loader, which then loads multiarch's libc.so.6 through
# the same cache; the two are of different Debian releases of glibc, and a program hangs in its
# first pthread_create.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)

# Cross build for 64-bit ARM Linux with Debian's cross compiler
# (g++-aarch64-linux-gnu); the target's libraries (libmpg123, GoogleTest) come
# from Debian's multiarch packages (libmpg123-dev:arm64, libgtest-dev:arm64)
# under /usr/lib/aarch64-linux-gnu. Test programs run under qemu-user.
#   cmake -S . -B build-aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Libraries and CMake packages are searched in the multiarch directories
# (.../aarch64-linux-gnu, through CMAKE_LIBRARY_ARCHITECTURE), and pkg-config
# reads only the target's .pc files; programs (pkg-config, qemu) are the
# build machine's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Target programs and the shared library run on the multiarch C and C++
# runtimes (libc6:arm64, libstdc++6:arm64, found by its loader
# /lib/ld-linux-aarch64.so.1 in /usr/lib/aarch64-linux-gnu); they are linked
# against the cross compiler's copies, which are the same version. Nothing
# points the emulator at the cross compiler's own directory: its C library
# with the multiarch loader hangs every thread start.

# ctest, gtest_discover_tests and the tests that start the velqa program run
# target programs through the emulator (one program, no arguments: the tests
# put it in front of the velqa program's path).
find_program(VELQA_QEMU_AARCH64 qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${VELQA_QEMU_AARCH64})

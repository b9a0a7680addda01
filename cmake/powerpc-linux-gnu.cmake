# Cross build for 32-bit big-endian PowerPC Linux with Debian's cross
# toolchain (g++-powerpc-linux-gnu). The programs run here under qemu-user:
# CMake puts the emulator in front of every test and test discovery run.
#
# The target has big-endian 16-bit samples and 32-bit pointers, so this build
# shows what a build for this machine cannot: that the engine's song reads do
# not depend on the byte order and nothing relies on 64-bit words.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR powerpc)

set(KVT_CROSS_TRIPLE powerpc-linux-gnu)
set(KVT_CROSS_SYSROOT /usr/${KVT_CROSS_TRIPLE})

set(CMAKE_C_COMPILER ${KVT_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${KVT_CROSS_TRIPLE}-g++)

# 64-bit file offsets, as on the 64-bit build: the platform stand-in and the
# tools then see file sizes of 2 GiB and more as they are (and refuse such
# songs by their size) instead of failing to look at them at all.
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64")
# 32-bit PowerPC has no 64-bit atomic instructions: std::atomic of 64-bit
# values calls into libatomic, which the compiler does not link by itself.
set(CMAKE_C_STANDARD_LIBRARIES_INIT "-latomic")
set(CMAKE_CXX_STANDARD_LIBRARIES_INIT "-latomic")

# Debian's cross compilers find their headers and libraries in the sysroot by
# themselves; CMake's own searches must look there only, so that no library
# of this machine (libsndfile, Google Benchmark) is picked up by mistake.
set(CMAKE_FIND_ROOT_PATH ${KVT_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config must not answer with this machine's packages either.
set(ENV{PKG_CONFIG_LIBDIR} ${KVT_CROSS_SYSROOT}/lib/pkgconfig:/usr/lib/${KVT_CROSS_TRIPLE}/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-ppc -L ${KVT_CROSS_SYSROOT})

# Compiles the filter to WebAssembly with Debian 12's clang 14, against its
# wasi-libc and libc++ for wasm32 (wasi-libc, libc++-14-dev-wasm32,
# libc++abi-14-dev-wasm32, libclang-rt-14-dev-wasm32, lld-14). The result is
# a reactor module: no entry point; the JavaScript side calls _initialize
# once (the constructors of static objects), then the exports, as often as
# it likes. (A module linked without start files would run the constructors
# and destructors around every export instead, losing what it keeps between
# calls.) It imports no more of WASI than the C library itself asks for.
set(CMAKE_SYSTEM_NAME Generic) # CMake 3.25 does not know WASI by name
set(CMAKE_SYSTEM_PROCESSOR wasm32)
set(CMAKE_C_COMPILER clang-14)
set(CMAKE_CXX_COMPILER clang++-14)
set(CMAKE_C_COMPILER_TARGET wasm32-wasi)
set(CMAKE_CXX_COMPILER_TARGET wasm32-wasi)
set(CMAKE_SYSROOT /usr)
# clang refuses -fuse-ld=lld-14; the linker is named by its path.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-fuse-ld=/usr/bin/wasm-ld-14 -mexec-model=reactor")
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CUTFILTER_WASM ON)

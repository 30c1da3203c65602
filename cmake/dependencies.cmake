set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(Boost 1.81.0 EXACT CONFIG REQUIRED COMPONENTS system)
find_package(Protobuf 3.21 REQUIRED)
find_package(gRPC 1.51 CONFIG REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(CLI11 REQUIRED)
find_package(fmt REQUIRED)
find_package(zstd REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(KNOT REQUIRED IMPORTED_TARGET libknot)
if(NOT TARGET re2::re2)
  pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
  add_library(re2::re2 ALIAS PkgConfig::RE2)
endif()

# BLAKE3: the C implementation that librust-blake3-dev installs, built here from the
# installed files.
file(GLOB _blake3_dirs LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
list(SORT _blake3_dirs)
list(POP_BACK _blake3_dirs QEL_BLAKE3_DIR)
if(NOT QEL_BLAKE3_DIR OR NOT EXISTS "${QEL_BLAKE3_DIR}/blake3.c")
  message(FATAL_ERROR "BLAKE3 C sources not found: install librust-blake3-dev")
endif()
add_library(qel_blake3 STATIC
  ${QEL_BLAKE3_DIR}/blake3.c
  ${QEL_BLAKE3_DIR}/blake3_dispatch.c
  ${QEL_BLAKE3_DIR}/blake3_portable.c
  ${QEL_BLAKE3_DIR}/blake3_sse2_x86-64_unix.S
  ${QEL_BLAKE3_DIR}/blake3_sse41_x86-64_unix.S
  ${QEL_BLAKE3_DIR}/blake3_avx2_x86-64_unix.S
  ${QEL_BLAKE3_DIR}/blake3_avx512_x86-64_unix.S)
target_include_directories(qel_blake3 SYSTEM PUBLIC ${QEL_BLAKE3_DIR})
set_target_properties(qel_blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON)

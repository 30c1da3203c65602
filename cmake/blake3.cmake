# BLAKE3: the C implementation that librust-blake3-dev installs, built from the installed files
# with its x86-64 assembly (about 5 GB/s on one core; the portable C alone 0.6 GB/s).
#   qel_blake3_library(NAME) adds the static library NAME, with the include directory of
#   blake3.h as a public system include.
function(qel_blake3_library name)
  file(GLOB dirs LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
  list(SORT dirs)
  list(POP_BACK dirs dir)
  if(NOT dir OR NOT EXISTS "${dir}/blake3.c")
    message(FATAL_ERROR "BLAKE3 C sources not found: install librust-blake3-dev")
  endif()
  add_library(${name} STATIC
    ${dir}/blake3.c
    ${dir}/blake3_dispatch.c
    ${dir}/blake3_portable.c
    ${dir}/blake3_sse2_x86-64_unix.S
    ${dir}/blake3_sse41_x86-64_unix.S
    ${dir}/blake3_avx2_x86-64_unix.S
    ${dir}/blake3_avx512_x86-64_unix.S)
  target_include_directories(${name} SYSTEM PUBLIC ${dir})
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
endfunction()

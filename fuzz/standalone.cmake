# What a fuzz target built alone with clang (libFuzzer) needs: the project settings, the
# packages the runtime and log libraries stand on, and qel_libfuzzer_target, which compiles
# those two libraries from their sources (Asio alone, without the TLS and HTTP code the agent
# compiles with it) together with the target's own sources.
set(CMAKE_CXX_STANDARD 23)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "the fuzz target needs clang (libFuzzer)")
endif()

find_package(Boost 1.81.0 EXACT CONFIG REQUIRED COMPONENTS system)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(Threads REQUIRED)

set(QEL_FUZZ_ROOT ${CMAKE_CURRENT_LIST_DIR}/..)

# qel_libfuzzer_target(name sources...)
function(qel_libfuzzer_target name)
  file(GLOB_RECURSE libs CONFIGURE_DEPENDS ${QEL_FUZZ_ROOT}/log/*.cc ${QEL_FUZZ_ROOT}/rt/*.cc)
  list(REMOVE_ITEM libs ${QEL_FUZZ_ROOT}/rt/asio_impl.cc)
  add_executable(${name} ${ARGN} ${libs} ${QEL_FUZZ_ROOT}/fuzz/asio_impl.cc)
  target_include_directories(${name} PRIVATE ${QEL_FUZZ_ROOT})
  target_compile_definitions(${name} PRIVATE BOOST_ASIO_SEPARATE_COMPILATION
                             BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_BOOST_COROUTINE
                             QEL_VERSION="fuzz")
  target_compile_options(${name} PRIVATE -g -O1 -Wall -Wextra -Werror
                         -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE Boost::system fmt::fmt nlohmann_json::nlohmann_json
                        OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
endfunction()

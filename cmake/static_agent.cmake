# The agent executable links gRPC, protobuf, Abseil, RE2, libknot, yaml-cpp, fmt and
# libstdc++ from their static archives, dropping unused sections: shared, each library costs
# resident pages of its own (headers, symbol and relocation tables, the code around every
# function touched) in an agent that mostly sleeps. Libraries that libcurl loads anyway
# (OpenSSL, zlib, zstd, GnuTLS) stay shared, so the process never holds two copies of one.
# Everything else (tests, benchmarks, a sanitizer build) links shared as before.
#
#   qel_link_static(<executable> <library targets...>)
# rewrites the libraries' link interfaces so that <executable>, and only it, gets the archives.
option(QEL_STATIC_AGENT "Link gRPC, protobuf and the like into the agent executable" ON)

# Names from the pkg-config --static lists that come from archives (all from the -dev packages
# scripts/install-deps installs, or their dependencies); the rest stays shared.
set(_qel_static_names grpc++ grpc gpr upb address_sorting cares re2 protobuf knot dnssec yaml-cpp)

# _qel_archives(<out> <pkg-config module>): the module's --static link list, archives where named
# above (and Abseil's), -l<name> for the rest, in pkg-config's order.
function(_qel_archives out module)
  # One pkg-config call: pkg_check_modules makes a dozen, and each walks gRPC's hundred Abseil
  # modules (23 s of every fresh configure).
  execute_process(COMMAND ${PKG_CONFIG_EXECUTABLE} --static --libs-only-l ${module}
                  OUTPUT_VARIABLE flags ERROR_VARIABLE error RESULT_VARIABLE failed
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(failed)
    message(FATAL_ERROR "static agent: pkg-config module ${module} not found: ${error}")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  set(names)
  foreach(flag IN LISTS flags)
    if(flag MATCHES "^-l(.+)$")
      list(APPEND names ${CMAKE_MATCH_1})
    endif()
  endforeach()
  set(libs)
  foreach(name IN LISTS names)
    if(name IN_LIST _qel_static_names OR name MATCHES "^absl_")
      string(MAKE_C_IDENTIFIER "QEL_ARCHIVE_${name}" var)
      find_library(${var} NAMES lib${name}.a REQUIRED)
      list(APPEND libs ${${var}})
    elseif(NOT -l${name} IN_LIST libs)
      # A library without its development link (liblmdb.so) is named by its runtime file.
      file(GLOB runtime /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/lib${name}.so.[0-9]*)
      if(NOT EXISTS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/lib${name}.so AND runtime)
        list(GET runtime 0 runtime)
        list(APPEND libs ${runtime})
      else()
        list(APPEND libs -l${name})
      endif()
    endif()
  endforeach()
  set(${out} ${libs} PARENT_SCOPE)
endfunction()

function(qel_link_static executable)
  if(NOT QEL_STATIC_AGENT OR QEL_SANITIZE)
    return()
  endif()
  # fmt ships no archive: its few out-of-line functions, compiled here.
  if(NOT TARGET qel_fmt)
    add_library(qel_fmt STATIC ${CMAKE_SOURCE_DIR}/cmake/fmt.cc)
    target_compile_options(qel_fmt PRIVATE -w)
  endif()
  # Each replaced target with what the executable links instead.
  set(replaced gRPC::grpc++ protobuf::libprotobuf re2::re2 PkgConfig::KNOT PkgConfig::YAML_CPP
               fmt::fmt Boost::system)
  _qel_archives(gRPC__grpc__ grpc++)
  _qel_archives(protobuf__libprotobuf protobuf)
  _qel_archives(re2__re2 re2)
  _qel_archives(PkgConfig__KNOT libknot)
  _qel_archives(PkgConfig__YAML_CPP yaml-cpp)
  set(fmt__fmt qel_fmt)
  set(Boost__system Boost::headers)
  set(static "$<BOOL:$<TARGET_PROPERTY:QEL_STATIC_LINK>>")
  foreach(lib IN LISTS ARGN)
    # A section per function and object, so that the link drops what nothing calls (0.4 MB
    # of code at -O3, 1 MB at -O2); not in Debug builds, whose executable nobody measures.
    target_compile_options(${lib} PRIVATE
                           "$<$<NOT:$<CONFIG:Debug>>:-ffunction-sections;-fdata-sections>")
    get_target_property(deps ${lib} INTERFACE_LINK_LIBRARIES)
    set(rewritten)
    foreach(dep IN LISTS deps)
      if(dep IN_LIST replaced)
        string(MAKE_C_IDENTIFIER "${dep}" key)
        list(APPEND rewritten "$<IF:${static},$<LINK_ONLY:${${key}}>,${dep}>")
      else()
        list(APPEND rewritten "${dep}")
      endif()
    endforeach()
    set_target_properties(${lib} PROPERTIES INTERFACE_LINK_LIBRARIES "${rewritten}")
  endforeach()
  set_target_properties(${executable} PROPERTIES QEL_STATIC_LINK ON)
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-Wl,-z,pack-relative-relocs" QEL_HAVE_RELR)
  target_link_options(${executable} PRIVATE
    -static-libstdc++ -static-libgcc
    # Sections nothing refers to are dropped; symbols of the archives are not exported, so a
    # shared library never binds to the executable's copy.
    -Wl,--gc-sections -Wl,--exclude-libs,ALL -Wl,--as-needed -Wl,-O1
    # Position-independent relocations packed into a bitmap (glibc 2.36): some 1 MB less read
    # at every start.
    $<$<BOOL:${QEL_HAVE_RELR}>:-Wl,-z,pack-relative-relocs>)
endfunction()

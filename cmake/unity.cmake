# Unity builds. Each folder's sources of a target are compiled together, a few files per
# translation unit: most of a small file's compile time is spent on what it shares with its
# neighbours (the headers past the precompiled one, the templates they instantiate, the
# inline code emitted again in every object), so one translation unit for several files costs
# little more than one of them. A folder of more than QEL_UNITY_FILES sources is split into
# buckets chosen by a hash of each file's name, never by its position, so that adding a file
# changes no other file's bucket (only a folder whose bucket count grows is shuffled anew).
# Files that share a bucket share one file scope: see ARCHITECTURE.md, "Build", for what that
# forbids. A file that cannot share one is marked `SKIP_UNITY_BUILD_INCLUSION`.
option(QEL_UNITY "Compile several source files of a folder as one translation unit" ON)
get_filename_component(QEL_ROOT ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)  # also for the fuzz projects
set(QEL_UNITY_FILES 8 CACHE STRING "Largest number of source files compiled as one translation unit")

# qel_unity(target): groups the target's .cc sources for a unity build when QEL_UNITY is on.
function(qel_unity target)
  if(NOT QEL_UNITY)
    return()
  endif()
  # Every file names its log target `kTarget`: in a unity build the name is made unique per
  # file by pasting CMake's per-file id to it, so the files need no other name for it.
  set_target_properties(${target} PROPERTIES
    UNITY_BUILD ON UNITY_BUILD_MODE GROUP UNITY_BUILD_UNIQUE_ID QEL_UNITY_FILE_ID
    UNITY_BUILD_CODE_BEFORE_INCLUDE
      "#define QEL_UNITY_PASTE(a, b) a##_##b\n#define QEL_UNITY_NAME(a, b) QEL_UNITY_PASTE(a, b)\n#define kTarget QEL_UNITY_NAME(kTarget, QEL_UNITY_FILE_ID)"
    UNITY_BUILD_CODE_AFTER_INCLUDE "#undef kTarget")
  # g++ takes the included files for headers and warns of their anonymous-namespace types
  # in templates, which is what a source file's own types are.
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  get_target_property(sources ${target} SOURCES)
  list(FILTER sources INCLUDE REGEX "\\.cc$")
  list(TRANSFORM sources PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ REGEX "^[^/]")
  foreach(source IN LISTS sources)
    get_filename_component(folder ${source} DIRECTORY)
    string(MD5 key "${folder}")
    math(EXPR count_${key} "${count_${key}} + 1")
  endforeach()
  foreach(source IN LISTS sources)
    get_filename_component(folder ${source} DIRECTORY)
    get_filename_component(name ${source} NAME)
    string(MD5 key "${folder}")
    # Buckets of at most QEL_UNITY_FILES files on average; a hash of the name picks one.
    math(EXPR buckets "(${count_${key}} + ${QEL_UNITY_FILES} - 1) / ${QEL_UNITY_FILES}")
    string(MD5 hash "${name}")
    string(SUBSTRING "${hash}" 0 6 hash)
    math(EXPR bucket "0x${hash} % ${buckets}")
    file(RELATIVE_PATH rel ${QEL_ROOT} ${folder})
    string(REGEX REPLACE "[^A-Za-z0-9]" "_" group "${rel}")
    set_source_files_properties(${source} TARGET_DIRECTORY ${target}
                                PROPERTIES UNITY_GROUP "${group}_${bucket}")
  endforeach()
endfunction()

# qel_unity_alone(sources...): compiles each source (relative to the top folder, of a target
# defined in the calling folder) as a
# translation unit of its own in every target, for a file that defines a file-local name a
# neighbour in its bucket defines too, or one too heavy to share.
function(qel_unity_alone)
  foreach(source IN LISTS ARGN)
    set_property(SOURCE ${QEL_ROOT}/${source} PROPERTY SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
endfunction()

# Library sources compiled alone (here, so that the fuzz projects, which compile some of them
# again, see the same list): these define file-local names that a neighbour in their bucket
# defines too (error helpers, wire sizes) ...
qel_unity_alone(rt/json/record.cc http/url.cc dns/query.cc dns/response_writer.cc
                app/package/builder.cc app/params/endpoint_source.cc app/pull/payload.cc
                app/pull/pull.cc app/recipe/recipe.cc app/recipe/yaml_value.cc)
# ... and this one is heavy enough to be built alone (Beast WebSocket over TLS).
qel_unity_alone(agent/server/wsgrpc/tunnel.cc)

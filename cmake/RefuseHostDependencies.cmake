# Loaded through CMAKE_PROJECT_TOP_LEVEL_INCLUDES by the module stage:
# any find_package of what only the store, the host media, the tool, the
# server or the benchmarks need fails the configure and names the package,
# whether or not the package is installed here. (FFmpeg is found through
# pkg-config, which needs find_package(PkgConfig) first.)
set(NIMBO_REFUSED_PACKAGES
    SQLite3 PostgreSQL PkgConfig Boost date CLI11 nlohmann_json benchmark)

function(nimbo_refuse_host_dependencies method package)
  if(package IN_LIST NIMBO_REFUSED_PACKAGES)
    message(FATAL_ERROR "the module build looks for ${package}, which only the "
                        "parts outside the module need")
  endif()
  # Anything else falls through to CMake's own find_package.
endfunction()

cmake_language(SET_DEPENDENCY_PROVIDER nimbo_refuse_host_dependencies
               SUPPORTED_METHODS FIND_PACKAGE)

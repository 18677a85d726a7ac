# Installs the build into a fresh prefix, checks what landed there, then
# configures, builds and runs a small host that finds the package with
# find_package(Nimbo CONFIG REQUIRED) and links Nimbo::SearchMediaService.
#
# cmake -DBUILD_DIR= -DWORK_DIR= -DHOST_SOURCE= -DLIBDIR= -DLIBRARIES=<a,b,c>
#       -DREADELF= -DGENERATOR= -DMAKE_PROGRAM= -DCXX=
#       -P install_and_build_host.cmake

cmake_minimum_required(VERSION 3.25)

function(run)
  execute_process(COMMAND ${ARGN} OUTPUT_VARIABLE output ERROR_VARIABLE output
                  RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "`${ARGN}` failed (${result}):\n${output}")
  endif()
  set(run_output "${output}" PARENT_SCOPE)
endfunction()

set(prefix ${WORK_DIR}/prefix)
set(host ${WORK_DIR}/host)
file(REMOVE_RECURSE ${WORK_DIR})

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

string(REPLACE "," ";" libraries "${LIBRARIES}")
set(expected
    ${LIBDIR}/cmake/Nimbo/NimboConfig.cmake
    ${LIBDIR}/cmake/Nimbo/NimboConfigVersion.cmake
    ${LIBDIR}/cmake/Nimbo/NimboTargets.cmake
    include/Platform/MediaService/MediaService.h
    include/Platform/MediaService/SearchMediaService.h
    include/Nimbo/Base/Service.h
    include/Nimbo/Ferrow/Database.h)
foreach(library IN LISTS libraries)
  list(APPEND expected ${LIBDIR}/${library})
endforeach()
foreach(file IN LISTS expected)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "the install has no ${file}")
  endif()
endforeach()
if(EXISTS ${prefix}/include/Platform/MediaService/Impl)
  message(FATAL_ERROR "the install holds the module's internal headers")
endif()

# The installed libraries find each other in their own folder, not in the
# build tree.
foreach(library IN LISTS libraries)
  run(${READELF} -d --wide ${prefix}/${LIBDIR}/${library})
  string(FIND "${run_output}" "${BUILD_DIR}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "${library} still points into the build tree:\n${run_output}")
  endif()
endforeach()

run(${CMAKE_COMMAND} -S ${HOST_SOURCE} -B ${host} -G ${GENERATOR}
    -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM} -DCMAKE_CXX_COMPILER=${CXX}
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF)
file(STRINGS ${host}/CMakeCache.txt nimbo_dir REGEX "^Nimbo_DIR:")
if(NOT nimbo_dir STREQUAL "Nimbo_DIR:PATH=${prefix}/${LIBDIR}/cmake/Nimbo")
  message(FATAL_ERROR "the host found the package elsewhere: ${nimbo_dir}")
endif()
run(${CMAKE_COMMAND} --build ${host})
run(${host}/nimbo_host)
message(STATUS "${run_output}")

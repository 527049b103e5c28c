# Installs the libraries to a fresh prefix, then builds and runs a consumer of
# the core and the dispatcher through find_package, and one through the plain
# `c++ app.cpp $(pkg-config --cflags --libs ...)` line of the README.
#
# With STATIC set, it first builds the source tree itself with
# BUILD_SHARED_LIBS=OFF and checks, besides, that a plugin (a shared object
# built with hidden visibility) embedding the static library exports none of
# its symbols.
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

function(run)
    execute_process(COMMAND ${ARGV} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "failed: ${ARGV}\n${out}\n${err}")
    endif()
    set(last_output "${out}" PARENT_SCOPE)
endfunction()

if(STATIC)
    set(BUILD_DIR ${WORK_DIR}/static-build)
    run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${BUILD_DIR} -G ${GENERATOR}
        -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF
        -DVELMORA_BUILD_TESTS=OFF -DVELMORA_BUILD_TOOLS=OFF -DVELMORA_BUILD_EXAMPLES=OFF)
    run(${CMAKE_COMMAND} --build ${BUILD_DIR})
endif()
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
set(ENV{LD_LIBRARY_PATH} ${prefix}/lib)
set(ENV{PKG_CONFIG_PATH} ${prefix}/lib/pkgconfig)

function(check_consumer kind program)
    run(${program})
    if(NOT last_output STREQUAL "consumer ok\n")
        message(FATAL_ERROR "${kind} consumer printed: ${last_output}")
    endif()
    message(STATUS "${kind} consumer ok")
endfunction()

set(build ${WORK_DIR}/find_package)
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/consumers/find_package -B ${build} -G ${GENERATOR}
    -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_BUILD_RPATH=${prefix}/lib)
run(${CMAKE_COMMAND} --build ${build})
check_consumer(find_package ${build}/consumer)

set(consumer ${SOURCE_DIR}/tests/consumers/consumer.cpp)
run(sh -c "${CXX} -std=c++17 ${consumer} -o ${WORK_DIR}/pkg_config_consumer $(pkg-config --cflags --libs velmora-dispatch)")
check_consumer(pkg-config ${WORK_DIR}/pkg_config_consumer)
run(sh -c "${CXX} -std=c++17 ${SOURCE_DIR}/tests/consumers/core_only.cpp -o ${WORK_DIR}/core_only $(pkg-config --cflags --libs velmora)")
run(${WORK_DIR}/core_only)
message(STATUS "pkg-config core-only consumer ok")

if(STATIC)
    set(plugin ${WORK_DIR}/plugin.so)
    run(sh -c "${CXX} -std=c++17 -shared -fPIC -fvisibility=hidden ${SOURCE_DIR}/tests/consumers/plugin.cpp -o ${plugin} $(pkg-config --cflags --libs velmora)")
    find_program(NM nm REQUIRED)
    run(${NM} -D -C --defined-only ${plugin})
    if(last_output MATCHES "velmora::")
        message(FATAL_ERROR "the plugin exports the static library's symbols:\n${last_output}")
    endif()
    if(NOT last_output MATCHES "plugin_lookup_ok")
        message(FATAL_ERROR "the plugin's own symbol is missing:\n${last_output}")
    endif()
    message(STATUS "plugin embedding the static library exports none of its symbols")

    # The C interface from C, with a C compiler: the static libraries bring
    # their C++ run time (pkg-config lists it, CMake's targets carry it).
    find_program(C_COMPILER NAMES cc gcc clang REQUIRED)
    set(c_client ${SOURCE_DIR}/tests/capi/c_client.c)
    run(sh -c "${C_COMPILER} -std=c99 -Wall -Wextra -Werror -pedantic ${c_client} -o ${WORK_DIR}/c_client $(pkg-config --cflags --libs velmora-dispatch)")
    set(c_build ${WORK_DIR}/c_find_package)
    run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/capi/find_package -B ${c_build} -G ${GENERATOR}
        -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_PREFIX_PATH=${prefix})
    run(${CMAKE_COMMAND} --build ${c_build})
    foreach(program ${WORK_DIR}/c_client ${c_build}/c_client)
        run(${program} version)
        if(NOT last_output MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+ appKey\n$")
            message(FATAL_ERROR "${program} printed: ${last_output}")
        endif()
    endforeach()
    message(STATUS "C programs against the static libraries ok (pkg-config, find_package)")
endif()

# Installs the libraries to a fresh prefix, then builds and runs a consumer of
# the core and the dispatcher through find_package, and one through the plain
# `c++ app.cpp $(pkg-config --cflags --libs ...)` line of the README.
#
# Both packages must name the collector the libraries report to (COLLECTOR,
# host:port, and TLS, ON or OFF), and find_package must take the components
# the build has and refuse, with the reason, those it lacks.
#
# With STATIC set, it first builds the source tree itself with
# BUILD_SHARED_LIBS=OFF (plain, for the default collector) and checks,
# besides, that a plugin (a shared object built with hidden visibility)
# embedding the static library exports none of its symbols.
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

include(${CMAKE_CURRENT_LIST_DIR}/run_step.cmake)

if(STATIC)
    set(BUILD_DIR ${WORK_DIR}/static-build)
    run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${BUILD_DIR} -G ${GENERATOR}
        -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF
        -DVELMORA_BUILD_TESTS=OFF -DVELMORA_BUILD_TOOLS=OFF -DVELMORA_BUILD_EXAMPLES=OFF)
    run(${CMAKE_COMMAND} --build ${BUILD_DIR})
    set(COLLECTOR "collector.velmora.io:80")
    set(TLS OFF)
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

# What the packages say about the build.
if(TLS)
    set(tls_word yes)
else()
    set(tls_word no)
endif()
# Plain paths under the prefix installed to, none through lib/.
foreach(pc velmora velmora-dispatch)
    run(pkg-config --variable=includedir ${pc})
    string(STRIP "${last_output}" includedir)
    if(NOT includedir STREQUAL "${prefix}/include")
        message(FATAL_ERROR "${pc}.pc: includedir=${includedir}, not ${prefix}/include")
    endif()
endforeach()
run(pkg-config --variable=collector velmora)
string(STRIP "${last_output}" pc_collector)
run(pkg-config --variable=collector_tls velmora)
string(STRIP "${last_output}" pc_tls)
if(NOT pc_collector STREQUAL COLLECTOR OR NOT pc_tls STREQUAL tls_word)
    message(FATAL_ERROR "pkg-config says collector=${pc_collector} collector_tls=${pc_tls}; "
        "the build reports to ${COLLECTOR}, TLS ${tls_word}")
endif()
file(READ ${build}/package.txt package)
if(NOT package MATCHES "^collector=${COLLECTOR} tls=${TLS} static=${STATIC} version=[0-9]+\\.[0-9]+\\.[0-9]+$")
    message(FATAL_ERROR "find_package says: ${package}\nthe build: collector=${COLLECTOR} tls=${TLS} static=${STATIC}")
endif()
message(STATUS "both packages name the collector: ${COLLECTOR}, TLS ${tls_word}")

# find_package components: what it takes and what it refuses, with the reason.
set(tls_case "tls|!component tls: the libraries report over plain TCP")
if(TLS)
    set(tls_case "tls|")
endif()
set(component_cases "core|" "core;dispatch|" "${tls_case}" "dispatch;sound|!component sound: no such component")
set(n 0)
foreach(c IN LISTS component_cases)
    string(REPLACE "|" ";" c "${c}")
    list(POP_BACK c expected)
    list(JOIN c " " components)
    math(EXPR n "${n} + 1")
    execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/consumers/components
            -B ${WORK_DIR}/components_${n} -G ${GENERATOR} -DCMAKE_CXX_COMPILER=${CXX}
            -DCMAKE_PREFIX_PATH=${prefix} "-DCOMPONENTS=${components}"
        RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    string(REPLACE "\n" " " flat "${err}")
    string(REGEX REPLACE " +" " " flat "${flat}")
    if(expected MATCHES "^!(.*)")
        if(rc EQUAL 0 OR NOT flat MATCHES "${CMAKE_MATCH_1}")
            message(FATAL_ERROR "COMPONENTS ${components}: expected a refusal '${CMAKE_MATCH_1}', got rc=${rc}\n${err}")
        endif()
    elseif(NOT rc EQUAL 0)
        message(FATAL_ERROR "COMPONENTS ${components}: refused\n${err}")
    endif()
    message(STATUS "COMPONENTS ${components}: ok")
endforeach()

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

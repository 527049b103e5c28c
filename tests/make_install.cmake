cmake_minimum_required(VERSION 3.25)
# `make install` configures from its own arguments alone: a staging install
# (another collector, static libraries) followed by a plain one in the same
# build directory must install shared libraries that report to the default
# collector, and say so.
file(REMOVE_RECURSE ${WORK_DIR})
set(ENV{MAKEFLAGS} "")
set(build ${WORK_DIR}/build)

function(make_install prefix)
    execute_process(COMMAND make -C ${SOURCE_DIR} --no-print-directory install
            PREFIX=${prefix} INSTALL_BUILD=${build} ${ARGN}
        RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "make install PREFIX=${prefix} ${ARGN} failed:\n${out}\n${err}")
    endif()
    set(last_output "${out}" PARENT_SCOPE)
endfunction()

# case: prefix, CMAKE_ARGS, the collector in velmora.pc, the kind, the line make prints
set(cases
    "staging|-DVELMORA_COLLECTOR_HOST=staging.example.com -DBUILD_SHARED_LIBS=OFF -DVELMORA_BUILD_DISPATCH=OFF|staging.example.com:80|static"
    "prod||collector.velmora.io:80|shared")
foreach(c IN LISTS cases)
    string(REPLACE "|" ";" c "${c}")
    list(GET c 0 name)
    list(GET c 1 args)
    list(GET c 2 collector)
    list(GET c 3 kind)
    set(prefix ${WORK_DIR}/${name})
    if(args STREQUAL "")
        make_install(${prefix})
    else()
        make_install(${prefix} "CMAKE_ARGS=${args}")
    endif()
    file(STRINGS ${prefix}/lib/pkgconfig/velmora.pc pc_collector REGEX "^collector=")
    if(NOT pc_collector STREQUAL "collector=${collector}")
        message(FATAL_ERROR "${name}: installed a library for '${pc_collector}', not ${collector}")
    endif()
    if(kind STREQUAL "shared")
        set(library ${prefix}/lib/libvelmora.so)
    else()
        set(library ${prefix}/lib/libvelmora.a)
    endif()
    if(NOT EXISTS ${library})
        file(GLOB got ${prefix}/lib/libvelmora*)
        message(FATAL_ERROR "${name}: no ${kind} library; installed: ${got}")
    endif()
    if(NOT last_output MATCHES "make install: installed in ${prefix} \\(${kind} libraries\\), reporting to ${collector} \\(plain TCP\\)")
        message(FATAL_ERROR "${name}: make install did not say what it built:\n${last_output}")
    endif()
    message(STATUS "${name}: ${kind}, reporting to ${collector}")
endforeach()
file(REMOVE_RECURSE ${WORK_DIR})

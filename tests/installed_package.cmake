# Installs the built library to a fresh prefix, then builds and runs one
# consumer through find_package and one through pkg-config.
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

function(run)
    execute_process(COMMAND ${ARGV} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "failed: ${ARGV}\n${out}\n${err}")
    endif()
    set(last_output "${out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

foreach(kind find_package pkg_config)
    set(build ${WORK_DIR}/${kind})
    run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/consumers/${kind} -B ${build} -G ${GENERATOR}
        -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_PREFIX_PATH=${prefix}
        -DCMAKE_BUILD_RPATH=${prefix}/lib)
    run(${CMAKE_COMMAND} --build ${build})
    set(ENV{LD_LIBRARY_PATH} ${prefix}/lib)
    run(${build}/consumer)
    if(NOT last_output STREQUAL "consumer ok\n")
        message(FATAL_ERROR "${kind} consumer printed: ${last_output}")
    endif()
    message(STATUS "${kind} consumer ok")
endforeach()

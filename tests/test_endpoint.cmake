# Two builds of the tests on one machine must not share a test collector
# endpoint: configures a second build directory of the same tree and checks
# that its tests' endpoint, as compiled into api_tests, differs from this
# build's (HOST:PORT) and lies in 127.0.0.0/8, and that the same directory
# configured again keeps its endpoint.
file(REMOVE_RECURSE ${WORK_DIR})

function(endpoint_of build out)
    execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${build} -G ${GENERATOR}
            -DVELMORA_BUILD_TOOLS=OFF -DVELMORA_BUILD_EXAMPLES=OFF -DVELMORA_BUILD_DISPATCH=OFF
            -DVELMORA_BUILD_TESTS=ON
        RESULT_VARIABLE rc OUTPUT_VARIABLE log ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "configuring ${build} failed:\n${err}")
    endif()
    file(STRINGS ${build}/build.ninja lines REGEX "TEST_COLLECTOR_HOST")
    if(NOT lines MATCHES "-DTEST_COLLECTOR_HOST=\\\\?\"([0-9.]+)\\\\?\" -DTEST_COLLECTOR_PORT=([0-9]+)")
        message(FATAL_ERROR "no test endpoint in ${build}/build.ninja")
    endif()
    set(${out} "${CMAKE_MATCH_1}:${CMAKE_MATCH_2}" PARENT_SCOPE)
endfunction()

endpoint_of(${WORK_DIR}/other other)
endpoint_of(${WORK_DIR}/other again)
set(mine "${HOST}:${PORT}")
message(STATUS "this build: ${mine}; another build directory: ${other}")
foreach(e IN ITEMS "${mine}" "${other}")
    if(NOT e MATCHES "^127\\.[0-9]+\\.[0-9]+\\.[0-9]+:[0-9]+$")
        message(FATAL_ERROR "test endpoint ${e} is not on 127.0.0.0/8")
    endif()
endforeach()
if(other STREQUAL mine)
    message(FATAL_ERROR "two build directories share the test endpoint ${mine}")
endif()
if(NOT again STREQUAL other)
    message(FATAL_ERROR "the same build directory changed its test endpoint: ${other}, then ${again}")
endif()
file(REMOVE_RECURSE ${WORK_DIR})

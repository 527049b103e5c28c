# Configures the library alone with a table of collector endpoints: a port is
# read as a decimal number whatever its leading zeros, and a host that could
# never be reached over IPv4 is refused at configure time.
file(REMOVE_RECURSE ${WORK_DIR})

# case: host, port, expected port definition or the start of the message
set(cases
    "collector.example.com|010|VELMORA_COLLECTOR_PORT=10 "
    "collector.example.com|08080|VELMORA_COLLECTOR_PORT=8080 "
    "127.0.0.1|443|VELMORA_COLLECTOR_PORT=443 "
    "::1|8080|!VELMORA_COLLECTOR_HOST must be a host name or an IPv4 address, without a port"
    "collector.example.com:8080|80|!VELMORA_COLLECTOR_HOST must be a host name or an IPv4 address, without a port"
    "collector.example.com|0|!VELMORA_COLLECTOR_PORT must be a port number"
    "collector.example.com|65536|!VELMORA_COLLECTOR_PORT must be a port number"
    "collector.example.com|0000000080|VELMORA_COLLECTOR_PORT=80 "
    "collector.example.com|8o|!VELMORA_COLLECTOR_PORT must be a port number")
set(n 0)
foreach(c IN LISTS cases)
    string(REPLACE "|" ";" c "${c}")
    list(GET c 0 host)
    list(GET c 1 port)
    list(GET c 2 expected)
    math(EXPR n "${n} + 1")
    set(build ${WORK_DIR}/${n})
    execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${build} -G ${GENERATOR}
            -DVELMORA_BUILD_TESTS=OFF -DVELMORA_BUILD_TOOLS=OFF -DVELMORA_BUILD_EXAMPLES=OFF
            -DVELMORA_BUILD_DISPATCH=OFF
            -DVELMORA_COLLECTOR_HOST=${host} -DVELMORA_COLLECTOR_PORT=${port}
        RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(expected MATCHES "^!(.*)")
        string(REPLACE "\n" " " flat "${err}")
        string(REGEX REPLACE " +" " " flat "${flat}")
        if(rc EQUAL 0 OR NOT flat MATCHES "${CMAKE_MATCH_1}")
            message(FATAL_ERROR "${host} ${port}: expected a refusal '${CMAKE_MATCH_1}', got rc=${rc}\n${err}")
        endif()
    else()
        if(NOT rc EQUAL 0)
            message(FATAL_ERROR "${host} ${port}: configure failed\n${err}")
        endif()
        file(READ ${build}/build.ninja ninja)
        string(FIND "${ninja}" "-D${expected}" found)
        if(found EQUAL -1)
            message(FATAL_ERROR "${host} ${port}: expected -D${expected} in the build")
        endif()
    endif()
    message(STATUS "${host} ${port}: ok")
endforeach()
file(REMOVE_RECURSE ${WORK_DIR})

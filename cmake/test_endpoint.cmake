# velmora_test_endpoint(<host variable> <port variable> [<name>]): the
# loopback endpoint a test build of the library reports to (velmora_loopback;
# <name> tells others apart, e.g. tls), chosen from this build directory's path: an address in 127.0.0.0/8 and a
# port below the ephemeral range, so that two builds on one machine (two
# checkouts, or `make test` beside `make tls`) never listen on the same one.
# The same directory always gets the same endpoint.
function(velmora_test_endpoint host_var port_var)
    string(SHA256 hash "velmora test endpoint ${ARGN} ${PROJECT_BINARY_DIR}")
    set(bytes "")
    foreach(i RANGE 0 8 2)
        string(SUBSTRING "${hash}" ${i} 2 hex)
        math(EXPR byte "0x${hex}")
        list(APPEND bytes ${byte})
    endforeach()
    list(GET bytes 0 b1)
    list(GET bytes 1 b2)
    list(GET bytes 2 b3)
    list(GET bytes 3 p_hi)
    list(GET bytes 4 p_lo)
    # 127.1-254.x.1-254: never 127.0.0.x, where other programs listen.
    math(EXPR b1 "1 + ${b1} % 254")
    math(EXPR b3 "1 + ${b3} % 254")
    # 20000-31999: below Linux's ephemeral ports (32768-60999).
    math(EXPR port "20000 + (${p_hi} * 256 + ${p_lo}) % 12000")
    set(${host_var} "127.${b1}.${b2}.${b3}" PARENT_SCOPE)
    set(${port_var} "${port}" PARENT_SCOPE)
endfunction()

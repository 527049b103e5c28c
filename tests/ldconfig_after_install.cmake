cmake_minimum_required(VERSION 3.25)
# When the install runs ldconfig (cmake/ldconfig.cmake): as root, into a
# directory the loader searches, not under DESTDIR.  A stand-in ldconfig lists
# ${WORK_DIR}/searched as searched and records each run that updates the cache.
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/searched ${WORK_DIR}/elsewhere)
set(stub ${WORK_DIR}/ldconfig)
file(WRITE ${stub} "#!/bin/sh
if [ \"$1\" = -v ]; then
    echo '${WORK_DIR}/searched: (from /etc/ld.so.conf.d/test.conf:1)'
    echo '\tlibc.so.6 -> libc.so.6'
    exit 0
fi
echo ran >> '${WORK_DIR}/runs'
")
file(CHMOD ${stub} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)

# case: uid, directory, DESTDIR, whether ldconfig runs, the start of the line printed
set(cases
    "0|searched||yes|velmora: ran ldconfig"
    "0|searched/|x|no|velmora: staged under DESTDIR"
    "1000|searched||no|velmora: run ldconfig as root"
    "0|elsewhere||no|velmora: .*/elsewhere is not a directory the loader searches")
foreach(c IN LISTS cases)
    string(REPLACE "|" ";" c "${c}")
    list(GET c 0 uid)
    list(GET c 1 dir)
    list(GET c 2 destdir)
    list(GET c 3 runs)
    list(GET c 4 line)
    file(REMOVE ${WORK_DIR}/runs)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${destdir}
            ${CMAKE_COMMAND} -DVELMORA_UID=${uid} -DVELMORA_LIBDIR=${WORK_DIR}/${dir} -DVELMORA_LDCONFIG=${stub}
            -P ${SOURCE_DIR}/cmake/ldconfig.cmake
        RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(EXISTS ${WORK_DIR}/runs)
        set(ran yes)
    else()
        set(ran no)
    endif()
    if(NOT rc EQUAL 0 OR NOT ran STREQUAL runs OR NOT "${out}${err}" MATCHES "-- ${line}")
        message(FATAL_ERROR "uid ${uid}, ${dir}, DESTDIR '${destdir}': ldconfig ran: ${ran} (expected ${runs}), said:\n${out}${err}")
    endif()
    message(STATUS "uid ${uid}, ${dir}, DESTDIR '${destdir}': ok")
endforeach()
file(REMOVE_RECURSE ${WORK_DIR})

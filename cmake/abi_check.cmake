# The ABI of the shared libraries against the baselines in abi/ (abidw's XML):
#   MODE=check     abidiff each library against its baseline; any difference
#                  fails.  Without abidiff (Debian: abigail-tools), prints
#                  "ABI check skipped: ..." (the test reports itself skipped).
#   MODE=baseline  rewrite the baselines from the libraries as built.
# LIBRARIES: name=path pairs; BASELINE_DIR; HEADERS: public header directories
# (both lists separated by commas).
cmake_minimum_required(VERSION 3.25)
string(REPLACE "," ";" LIBRARIES "${LIBRARIES}")
string(REPLACE "," ";" HEADERS "${HEADERS}")
find_program(ABIDW abidw)
find_program(ABIDIFF abidiff)
set(tool ${ABIDIFF})
if(MODE STREQUAL "baseline")
    set(tool ${ABIDW})
endif()
if(NOT tool)
    if(MODE STREQUAL "baseline")
        message(FATAL_ERROR "abidw not found: install abigail-tools (bash tools/setup.sh dev)")
    endif()
    message("ABI check skipped: abidiff not found (Debian package abigail-tools; bash tools/setup.sh dev installs it)")
    return()
endif()

set(header_args "")
foreach(dir IN LISTS HEADERS)
    list(APPEND header_args --headers-dir ${dir})
endforeach()
set(failed "")
foreach(pair IN LISTS LIBRARIES)
    string(REPLACE "=" ";" pair "${pair}")
    list(GET pair 0 name)
    list(GET pair 1 library)
    set(baseline ${BASELINE_DIR}/${name}.abi)
    if(MODE STREQUAL "baseline")
        execute_process(COMMAND ${ABIDW} ${header_args} --no-corpus-path --no-show-locs --drop-private-types
                --out-file ${baseline} ${library}
            RESULT_VARIABLE rc ERROR_VARIABLE err)
        if(NOT rc EQUAL 0)
            message(FATAL_ERROR "abidw failed on ${library}:\n${err}")
        endif()
        message(STATUS "wrote ${baseline}")
        continue()
    endif()
    if(NOT EXISTS ${baseline})
        message(FATAL_ERROR "no ABI baseline ${baseline}: make abi-baseline writes it")
    endif()
    # The baseline holds the public headers' types only; the library is read
    # whole (a header filter here would hide a public struct's growth).
    execute_process(COMMAND ${ABIDIFF} ${baseline} ${library}
        RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(rc EQUAL 0)
        message(STATUS "${name}: the ABI is the baseline's")
        continue()
    endif()
    # abidiff's status is a bit set: 1 error, 2 usage, 4 ABI change, 8 an
    # incompatible change (symbols removed).
    math(EXPR incompatible "${rc} & 8")
    math(EXPR tool_error "${rc} & 3")
    if(tool_error)
        message(FATAL_ERROR "abidiff failed (${rc}) on ${library}:\n${out}${err}")
    endif()
    message("${name}: the ABI differs from ${baseline}:\n${out}")
    if(incompatible)
        message("${name}: symbols were removed: an incompatible change, which needs a new SONAME")
    endif()
    list(APPEND failed ${name})
endforeach()
if(failed)
    message(FATAL_ERROR "ABI changed: ${failed}.  If the change is meant, follow \"ABI\" in the README: "
        "a layout change of a struct the application allocates, or a removed symbol, needs a new SONAME "
        "(VELMORA_SOVERSION / VELMORA_DISPATCH_SOVERSION in CMakeLists.txt) and a line in CHANGELOG.md; "
        "then `make abi-baseline` records the new ABI.")
endif()

# Runs at install time (install(CODE) of cmake/install.cmake, or with -P):
# ldconfig when the libraries were installed by root, into a directory the
# loader searches, and not staged under DESTDIR; otherwise one line on how a
# program finds them.
#   VELMORA_LIBDIR    where the libraries were installed
#   VELMORA_LDCONFIG  the ldconfig program (empty: none found)
#   VELMORA_UID       the installing user's id (default: from `id -u`)
if(NOT DEFINED VELMORA_UID)
    execute_process(COMMAND id -u OUTPUT_VARIABLE VELMORA_UID OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
get_filename_component(velmora_libdir "${VELMORA_LIBDIR}" REALPATH)
set(velmora_hint "a program finds them through an rpath (-Wl,-rpath,${VELMORA_LIBDIR}) or LD_LIBRARY_PATH")
if(NOT "$ENV{DESTDIR}" STREQUAL "")
    message(STATUS "velmora: staged under DESTDIR; run ldconfig once the files are in place")
elseif(NOT VELMORA_LDCONFIG)
    message(STATUS "velmora: no ldconfig found; ${velmora_hint}")
else()
    # The directories the loader searches: those of ld.so.conf and the
    # system's own, as ldconfig lists them ("<dir>: (from ...)").
    execute_process(COMMAND ${VELMORA_LDCONFIG} -v -N -X
        OUTPUT_VARIABLE listing ERROR_QUIET RESULT_VARIABLE rc)
    string(REGEX MATCHALL "(^|\n)/[^:\n]*:" dirs "${listing}")
    set(searched OFF)
    foreach(d IN LISTS dirs)
        string(REGEX REPLACE "^\n?(.*):$" "\\1" d "${d}")
        get_filename_component(d "${d}" REALPATH)
        if(d STREQUAL velmora_libdir)
            set(searched ON)
        endif()
    endforeach()
    if(NOT searched)
        message(STATUS "velmora: ${VELMORA_LIBDIR} is not a directory the loader searches; ${velmora_hint}")
    elseif(NOT VELMORA_UID STREQUAL "0")
        message(STATUS "velmora: run ldconfig as root, so that programs find the libraries in ${VELMORA_LIBDIR}")
    else()
        execute_process(COMMAND ${VELMORA_LDCONFIG} RESULT_VARIABLE rc)
        if(NOT rc EQUAL 0)
            message(WARNING "velmora: ldconfig failed (${rc}); run it before starting a program")
        else()
            message(STATUS "velmora: ran ldconfig (${VELMORA_LIBDIR} is searched by the loader)")
        endif()
    endif()
endif()

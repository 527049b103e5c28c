# Removes what `cmake --install` put down, as listed in the build's
# install_manifest.txt, and the directories of velmora's own that are left
# empty (lib/cmake/velmora); directories shared with other software stay.
#   cmake -DMANIFEST=<build>/install_manifest.txt -P cmake/uninstall.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT EXISTS "${MANIFEST}")
    message(FATAL_ERROR "make uninstall: ${MANIFEST} not found: nothing was installed from that build "
        "(run make install first, with the same INSTALL_BUILD)")
endif()
file(STRINGS "${MANIFEST}" files)
set(dirs "")
foreach(f IN LISTS files)
    if(EXISTS "${f}" OR IS_SYMLINK "${f}")
        file(REMOVE "${f}")
        message(STATUS "Removed: ${f}")
    endif()
    get_filename_component(d "${f}" DIRECTORY)
    if(d MATCHES "/cmake/velmora$")
        list(APPEND dirs "${d}")
    endif()
endforeach()
list(REMOVE_DUPLICATES dirs)
foreach(d IN LISTS dirs)
    file(GLOB left "${d}/*")
    if(IS_DIRECTORY "${d}" AND NOT left)
        file(REMOVE_RECURSE "${d}")
    endif()
endforeach()
file(REMOVE "${MANIFEST}")

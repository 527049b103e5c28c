# Finds c-ares and defines the imported target c-ares::cares (the name
# c-ares's own package config gives it).  Its package config is used when it
# has one (c-ares 1.19 and later install one); else the header and library
# are searched for (Debian's libc-ares-dev 1.18 ships only a pkg-config file).
#   c-ares_FOUND, c-ares_VERSION
find_package(c-ares CONFIG QUIET)
if(TARGET c-ares::cares)
    include(FindPackageHandleStandardArgs)
    find_package_handle_standard_args(c-ares CONFIG_MODE)
    return()
endif()

find_path(CARES_INCLUDE_DIR ares.h)
find_library(CARES_LIBRARY NAMES cares)
mark_as_advanced(CARES_INCLUDE_DIR CARES_LIBRARY)
if(CARES_INCLUDE_DIR AND EXISTS "${CARES_INCLUDE_DIR}/ares_version.h")
    file(STRINGS "${CARES_INCLUDE_DIR}/ares_version.h" _cares_version REGEX "^#define ARES_VERSION_STR ")
    string(REGEX REPLACE "^.*\"([0-9.]+)\".*$" "\\1" c-ares_VERSION "${_cares_version}")
    unset(_cares_version)
endif()
include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(c-ares
    REQUIRED_VARS CARES_LIBRARY CARES_INCLUDE_DIR
    VERSION_VAR c-ares_VERSION)
if(c-ares_FOUND AND NOT TARGET c-ares::cares)
    add_library(c-ares::cares UNKNOWN IMPORTED)
    set_target_properties(c-ares::cares PROPERTIES
        IMPORTED_LOCATION "${CARES_LIBRARY}"
        INTERFACE_INCLUDE_DIRECTORIES "${CARES_INCLUDE_DIR}")
endif()

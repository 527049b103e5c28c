# Installation: headers, libraries, CMake package and pkg-config files.  A
# static library's dependencies are the application's to link: pkg-config
# lists them in Requires (a plain --libs finds them), and the package config
# finds them.  Both packages say which collector the libraries report to:
# `pkg-config --variable=collector velmora` (host:port) and
# `--variable=collector_tls` (yes or no); velmora_COLLECTOR (host:port) and
# velmora_COLLECTOR_TLS (ON or OFF) after find_package(velmora).
set(velmora_pc_deps "zlib")
if(VELMORA_COLLECTOR_TLS)
    string(APPEND velmora_pc_deps " libssl libcrypto")
    set(VELMORA_PC_COLLECTOR_TLS yes)
else()
    set(VELMORA_PC_COLLECTOR_TLS no)
endif()
set(VELMORA_COLLECTOR "${VELMORA_COLLECTOR_HOST}:${velmora_port}")
if(velmora_type STREQUAL "STATIC")
    set(VELMORA_STATIC_BUILD ON)
    set(VELMORA_PC_REQUIRES "Requires: ${velmora_pc_deps}")
    set(VELMORA_PC_CFLAGS " -DVELMORA_STATIC")
    set(VELMORA_PC_LIBS "${velmora_cxx_runtime_libs}")
    target_link_libraries(velmora INTERFACE "$<$<LINK_LANGUAGE:C>:${velmora_cxx_runtime_seen}>")
else()
    set(VELMORA_STATIC_BUILD OFF)
    set(VELMORA_PC_REQUIRES "Requires.private: ${velmora_pc_deps}")
    set(VELMORA_PC_CFLAGS "")
endif()
# TRUE or FALSE for the package config's component flags, ON or OFF for the
# variables it sets.
foreach(flag VELMORA_BUILD_DISPATCH VELMORA_COLLECTOR_TLS VELMORA_STATIC_BUILD)
    if(${flag})
        set(${flag}_BOOL TRUE)
        set(${flag}_ONOFF ON)
    else()
        set(${flag}_BOOL FALSE)
        set(${flag}_ONOFF OFF)
    endif()
endforeach()

# Install components (the Debian packages of cmake/package.cmake): core
# (libvelmora.so.1), dispatch (libvelmora-dispatch.so.2), dev (headers,
# the unversioned links, static libraries, CMake and pkg-config files) and
# tools (tools/CMakeLists.txt).
install(TARGETS velmora EXPORT velmoraTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT core NAMELINK_COMPONENT dev
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT core)
install(FILES ${PROJECT_SOURCE_DIR}/include/velmora.h ${PROJECT_SOURCE_DIR}/include/velmora_c.h
    ${PROJECT_BINARY_DIR}/include/velmora_version.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
install(EXPORT velmoraTargets
    NAMESPACE velmora::
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/velmora COMPONENT dev)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/velmoraConfig.cmake.in
    ${PROJECT_BINARY_DIR}/velmoraConfig.cmake
    INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/velmora)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/velmoraConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES
    ${PROJECT_BINARY_DIR}/velmoraConfig.cmake
    ${PROJECT_BINARY_DIR}/velmoraConfigVersion.cmake
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/velmora COMPONENT dev)
# velmora_install_pc(<name>): cmake/<name>.pc.in configured twice: now into
# the build directory (with the configured prefix, which `make install`
# reads), and at install time with the prefix installed to (cmake --install
# --prefix, or /usr under CPack's DESTDIR), so that the installed file says
# prefix=/usr/local and includedir=${prefix}/include, no path through lib/.
function(velmora_install_pc name)
    set(VELMORA_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
    configure_file(${PROJECT_SOURCE_DIR}/cmake/${name}.pc.in ${PROJECT_BINARY_DIR}/${name}.pc @ONLY)
    set(VELMORA_PC_PREFIX "@VELMORA_PC_PREFIX@")
    configure_file(${PROJECT_SOURCE_DIR}/cmake/${name}.pc.in ${PROJECT_BINARY_DIR}/pc/${name}.pc.in @ONLY)
    install(CODE "
        set(VELMORA_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
        configure_file(\"${PROJECT_BINARY_DIR}/pc/${name}.pc.in\" \"${PROJECT_BINARY_DIR}/pc/${name}.pc\" @ONLY)"
        COMPONENT dev)
    install(FILES ${PROJECT_BINARY_DIR}/pc/${name}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
endfunction()
velmora_install_pc(velmora)
if(VELMORA_BUILD_DISPATCH)
    velmora_install_dispatch()
endif()

# Installed as root into a directory the loader searches, shared libraries
# need ldconfig before a program can start with them (the loader finds them
# through its cache); cmake/ldconfig.cmake runs it then, and says so.
if(velmora_type STREQUAL "SHARED")
    find_program(VELMORA_LDCONFIG ldconfig PATHS /sbin /usr/sbin)
    mark_as_advanced(VELMORA_LDCONFIG)
    if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
        set(velmora_libdir_code "${CMAKE_INSTALL_LIBDIR}")
    else()
        set(velmora_libdir_code "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}")
    endif()
    install(CODE "
        set(VELMORA_LIBDIR \"${velmora_libdir_code}\")
        set(VELMORA_LDCONFIG \"${VELMORA_LDCONFIG}\")
        include(\"${PROJECT_SOURCE_DIR}/cmake/ldconfig.cmake\")" COMPONENT core)
endif()

# Debian packages through CPack (`make deb`): one per install component.
#   libvelmora1           core      libvelmora.so.1
#   libvelmora-dispatch2  dispatch  libvelmora-dispatch.so.2 (its own copy of the core inside)
#   libvelmora-dev        dev       headers, unversioned links, CMake and pkg-config files
#   velmora-tools         tools     velmora-collector, velmora-spool (when built)
# The runtime packages' Depends come from dpkg-shlibdeps; they carry shlibs
# files and the ldconfig trigger.  Configure with CMAKE_INSTALL_PREFIX=/usr
# (GNUInstallDirs then puts the libraries in lib/<multiarch>).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velmora)
set(CPACK_PACKAGE_VENDOR "Velmora")
set(CPACK_PACKAGE_CONTACT "Velmora developers <dev@velmora.io>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
# Installed under DESTDIR with the real prefix, so that the pkg-config files
# name /usr, not the staging directory.
set(CPACK_SET_DESTDIR ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://velmora.io")

set(CPACK_COMPONENTS_ALL core dev)
set(CPACK_DEBIAN_CORE_PACKAGE_NAME libvelmora${VELMORA_SOVERSION})
set(CPACK_COMPONENT_CORE_DESCRIPTION "${PROJECT_DESCRIPTION}: the core library (post_event)")
set(dev_depends "libvelmora${VELMORA_SOVERSION} (= ${PROJECT_VERSION}), zlib1g-dev")
if(TARGET velmora_dispatch)
    list(APPEND CPACK_COMPONENTS_ALL dispatch)
    set(CPACK_DEBIAN_DISPATCH_PACKAGE_NAME libvelmora-dispatch${VELMORA_DISPATCH_SOVERSION})
    set(CPACK_COMPONENT_DISPATCH_DESCRIPTION
        "${PROJECT_DESCRIPTION}: the dispatcher (delivery off the application's thread, SQLite spool)")
    string(APPEND dev_depends ", libvelmora-dispatch${VELMORA_DISPATCH_SOVERSION} (= ${PROJECT_VERSION}), libsqlite3-dev")
endif()
if(VELMORA_COLLECTOR_TLS)
    string(APPEND dev_depends ", libssl-dev")
endif()
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libvelmora-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${dev_depends}")
set(CPACK_DEBIAN_DEV_PACKAGE_SHLIBDEPS OFF)
set(CPACK_COMPONENT_DEV_DESCRIPTION "${PROJECT_DESCRIPTION}: headers, CMake package and pkg-config files")
if(TARGET velmora-collector)
    list(APPEND CPACK_COMPONENTS_ALL tools)
    set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME velmora-tools)
    set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION devel)
    set(CPACK_COMPONENT_TOOLS_DESCRIPTION
        "${PROJECT_DESCRIPTION}: velmora-collector (a local collector) and velmora-spool (a look inside a spool)")
endif()
include(CPack)

# velmora::dispatch: delivery off the application's thread, with an optional
# SQLite spool.  Only this library starts threads or touches the disk.
#
# Shared: libvelmora-dispatch.so carries its own hidden copy of the core's
# objects (the core's internals are not exported) and exports only the class
# velmora_dispatcher.  Static: it holds the dispatcher alone and links the
# static core.  SQLite, c-ares (the collector's name lookups) and the thread
# library are private dependencies.
find_package(Threads REQUIRED)
find_package(SQLite3 REQUIRED)
list(APPEND CMAKE_MODULE_PATH ${PROJECT_SOURCE_DIR}/cmake)
find_package(c-ares REQUIRED)

set(velmora_dispatch_sources
    src/dispatch/collector_address.cpp
    src/dispatch/dispatcher.cpp
    src/dispatch/event_queue.cpp
    src/dispatch/exchange_loop.cpp
    src/dispatch/fork_guard.cpp
    src/dispatch/handshake_pacing.cpp
    src/dispatch/health.cpp
    src/dispatch/resolver.cpp
    src/dispatch/retry.cpp
    src/dispatch/spool.cpp
    src/dispatch/spool_commit.cpp
    src/dispatch/spool_log.cpp
    src/dispatch/spool_log_record.cpp
    src/dispatch/spool_directory.cpp
    src/dispatch/spool_store.cpp
    src/dispatch/spool_root.cpp
    src/dispatch/wake_board.cpp)
list(APPEND velmora_dispatch_sources ${velmora_capi_dispatch_sources})
list(TRANSFORM velmora_dispatch_sources PREPEND ${PROJECT_SOURCE_DIR}/)

# velmora_add_dispatch(<name> <STATIC|SHARED> <core library> <host> <port> [SHIPPED] [TLS])
# TLS: the shared library's copy of the core speaks TLS (as the core does).
function(velmora_add_dispatch name type core host port)
    if(type STREQUAL "SHARED")
        add_library(${name} SHARED ${velmora_dispatch_sources}
            $<TARGET_OBJECTS:velmora_objects> ${PROJECT_SOURCE_DIR}/src/delivery/endpoint.cpp)
        target_compile_definitions(${name} PRIVATE
            VELMORA_COLLECTOR_HOST="${host}" VELMORA_COLLECTOR_PORT=${port})
        target_link_options(${name} PRIVATE
            "LINKER:--version-script=${PROJECT_SOURCE_DIR}/cmake/velmora_dispatch.map")
        set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS
            ${PROJECT_SOURCE_DIR}/cmake/velmora_dispatch.map)
        target_link_libraries(${name} PRIVATE ZLIB::ZLIB)
        if("TLS" IN_LIST ARGN)
            set(tls ON)
        else()
            set(tls OFF)
        endif()
        velmora_endpoint_tls(${name} ${tls} "${VELMORA_TLS_CA}")
        # The application gets the core's header and library with it.
        target_link_libraries(${name} INTERFACE ${core})
    else()
        add_library(${name} STATIC ${velmora_dispatch_sources})
        target_link_libraries(${name} PUBLIC ${core})
    endif()
    if("SHIPPED" IN_LIST ARGN AND type STREQUAL "STATIC")
        target_compile_definitions(${name} PUBLIC VELMORA_STATIC)
    endif()
    target_include_directories(${name}
        PUBLIC
            $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
            $<BUILD_INTERFACE:${PROJECT_BINARY_DIR}/include>
            $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>
        PRIVATE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PRIVATE SQLite::SQLite3 c-ares::cares Threads::Threads
        $<BUILD_INTERFACE:velmora_warnings>)
    velmora_hidden(${name})
endfunction()

velmora_add_dispatch(velmora_dispatch ${velmora_type} velmora
    "${VELMORA_COLLECTOR_HOST}" "${velmora_port}" SHIPPED ${velmora_tls})
add_library(velmora::dispatch ALIAS velmora_dispatch)
set_target_properties(velmora_dispatch PROPERTIES
    OUTPUT_NAME velmora-dispatch
    # The file's name starts with the SONAME's major: libvelmora-dispatch.so.2.1.0.
    VERSION ${VELMORA_DISPATCH_SOVERSION}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}
    SOVERSION ${VELMORA_DISPATCH_SOVERSION}
    EXPORT_NAME dispatch)

# For tests and tools: everything reachable, on top of the internal core.
add_library(velmora_dispatch_internal STATIC EXCLUDE_FROM_ALL ${velmora_dispatch_sources})
target_include_directories(velmora_dispatch_internal PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include> $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/src>)
target_link_libraries(velmora_dispatch_internal
    PUBLIC velmora_internal SQLite::SQLite3 c-ares::cares Threads::Threads
    PRIVATE velmora_warnings)
velmora_hidden(velmora_dispatch_internal)

function(velmora_install_dispatch)
    install(TARGETS velmora_dispatch EXPORT velmoraTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dispatch NAMELINK_COMPONENT dev
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT dispatch)
    install(FILES ${PROJECT_SOURCE_DIR}/include/velmora_dispatch.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
    # The package config finds c-ares with it (static builds).
    install(FILES ${PROJECT_SOURCE_DIR}/cmake/Findc-ares.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/velmora COMPONENT dev)
    if(VELMORA_STATIC_BUILD)
        set(VELMORA_DISPATCH_PC_REQUIRES "Requires: velmora sqlite3 libcares")
        set(VELMORA_DISPATCH_PC_LIBS " -pthread")
    else()
        set(VELMORA_DISPATCH_PC_REQUIRES "Requires: velmora\nRequires.private: sqlite3 libcares")
        set(VELMORA_DISPATCH_PC_LIBS "")
    endif()
    velmora_install_pc(velmora-dispatch)
endfunction()

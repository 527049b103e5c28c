# The C interface (include/velmora_c.h): its core calls go into every build
# of the core library, its dispatcher calls into every build of the
# dispatcher's (cmake/dispatch.cmake appends velmora_capi_dispatch_sources).
list(APPEND velmora_sources src/capi/core.cpp src/capi/version.cpp)
set(velmora_capi_dispatch_sources src/capi/dispatcher.cpp)
# velmora::version() is the project's version, fixed at build time.
set_source_files_properties(${PROJECT_SOURCE_DIR}/src/capi/version.cpp PROPERTIES
    COMPILE_DEFINITIONS VELMORA_VERSION_STRING="${PROJECT_VERSION}")
install(FILES ${PROJECT_SOURCE_DIR}/include/velmora_c.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

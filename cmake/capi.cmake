# The C interface (include/velmora_c.h): its core calls go into every build
# of the core library, its dispatcher calls into every build of the
# dispatcher's (cmake/dispatch.cmake appends velmora_capi_dispatch_sources).
list(APPEND velmora_sources src/capi/core.cpp)
set(velmora_capi_dispatch_sources src/capi/dispatcher.cpp)
# A static build names the C++ run-time libraries, in its pkg-config file and
# for the programs its CMake targets link as C, so that a C program links it
# with a C compiler.
set(velmora_cxx_runtime_libs "")
set(velmora_cxx_runtime_seen "")
foreach(lib IN LISTS CMAKE_CXX_IMPLICIT_LINK_LIBRARIES)
    if(lib MATCHES "^(stdc\\+\\+|c\\+\\+|c\\+\\+abi|m)$" AND NOT lib IN_LIST velmora_cxx_runtime_seen)
        list(APPEND velmora_cxx_runtime_seen ${lib})
        string(APPEND velmora_cxx_runtime_libs " -l${lib}")
    endif()
endforeach()

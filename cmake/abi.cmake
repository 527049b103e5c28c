# The ABI check of the shared libraries (cmake/abi_check.cmake): the test
# abi_check, and the target abi-baseline (`make abi-baseline`) that rewrites
# abi/*.abi on purpose.  The baselines come from the dev preset's build
# (RelWithDebInfo: the debug information abidw reads).
if(NOT velmora_type STREQUAL "SHARED")
    return()
endif()
set(velmora_abi_libraries "libvelmora=$<TARGET_FILE:velmora>")
if(TARGET velmora_dispatch)
    string(APPEND velmora_abi_libraries ",libvelmora-dispatch=$<TARGET_FILE:velmora_dispatch>")
endif()
set(velmora_abi_args
    "-DLIBRARIES=${velmora_abi_libraries}"
    -DBASELINE_DIR=${PROJECT_SOURCE_DIR}/abi
    "-DHEADERS=${PROJECT_SOURCE_DIR}/include,${PROJECT_BINARY_DIR}/include"
    -P ${PROJECT_SOURCE_DIR}/cmake/abi_check.cmake)
add_custom_target(velmora_abi_baseline
    COMMAND ${CMAKE_COMMAND} -DMODE=baseline ${velmora_abi_args}
    DEPENDS velmora $<TARGET_NAME_IF_EXISTS:velmora_dispatch>
    COMMENT "Writing the ABI baselines abi/*.abi"
    VERBATIM)
if(VELMORA_BUILD_TESTS)
    find_program(VELMORA_ABIDIFF abidiff)
    mark_as_advanced(VELMORA_ABIDIFF)
    if(NOT VELMORA_ABIDIFF)
        message(STATUS "velmora: abidiff not found (abigail-tools): the test abi_check will report itself skipped")
    endif()
    add_test(NAME abi_check COMMAND ${CMAKE_COMMAND} -DMODE=check ${velmora_abi_args})
    set_tests_properties(abi_check PROPERTIES
        LABELS "package;abi"
        SKIP_REGULAR_EXPRESSION "ABI check skipped:")
endif()

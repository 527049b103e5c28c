# The installed package used from C: installs this build to a fresh prefix,
# builds the tests' C program against it with -std=c99 -Wall -Wextra -Werror
# -pedantic through pkg-config and through find_package, then runs the C
# program tests of CAPI_TESTS with each of them.  The programs run against
# the libraries built for the loopback collector (LOOPBACK_LIB_DIR, the same
# names and sonames as the installed ones) through LD_LIBRARY_PATH, so the
# installed package's endpoint never matters.
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

include(${CMAKE_CURRENT_LIST_DIR}/../run_step.cmake)

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
# The Python example's default names are what the package installs.
file(STRINGS ${SOURCE_DIR}/examples/python/report.py defaults REGEX "^DEFAULT_[A-Z]+ = ")
if(NOT defaults)
    message(FATAL_ERROR "report.py names no default libraries")
endif()
foreach(line IN LISTS defaults)
    string(REGEX REPLACE "^DEFAULT_[A-Z]+ = \"(.*)\"$" "\\1" name "${line}")
    if(NOT EXISTS ${prefix}/lib/${name})
        file(GLOB got ${prefix}/lib/libvelmora*)
        message(FATAL_ERROR "report.py loads ${name} by default; the package installs ${got}")
    endif()
endforeach()
set(ENV{PKG_CONFIG_PATH} ${prefix}/lib/pkgconfig)
set(flags "-std=c99 -Wall -Wextra -Werror -pedantic")

set(pc_client ${WORK_DIR}/pkg_config_c_client)
run(sh -c "${CC} ${flags} ${SOURCE_DIR}/tests/capi/c_client.c -o ${pc_client} $(pkg-config --cflags --libs velmora-dispatch)")

set(build ${WORK_DIR}/find_package)
# No run path to the prefix: LD_LIBRARY_PATH decides which libraries load.
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/capi/find_package -B ${build} -G ${GENERATOR}
    -DCMAKE_C_COMPILER=${CC} -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_SKIP_BUILD_RPATH=ON)
run(${CMAKE_COMMAND} --build ${build})

set(ENV{LD_LIBRARY_PATH} ${LOOPBACK_LIB_DIR})
foreach(client ${pc_client} ${build}/c_client)
    set(ENV{VELMORA_CAPI_CLIENT} ${client})
    run(${CAPI_TESTS} --gtest_filter=CProgram.*)
    message(STATUS "${client}: C program tests passed")
endforeach()

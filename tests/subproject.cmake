# velmora taken in by another project (tests/consumers/subproject), by
# add_subdirectory and by FetchContent, as a good citizen: the parent's build
# type is left alone, building the parent builds only what it links (the core
# library, or the dispatcher and the core; never the internal libraries or a
# test), static as CMake's convention has it with BUILD_SHARED_LIBS unset, the
# parent's install installs nothing of velmora's and its installed program
# starts, and every target velmora defines is named velmora*.
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${WORK_DIR})

include(${CMAKE_CURRENT_LIST_DIR}/run_step.cmake)

# how, what the parent links, the libraries built for it
set(cases
    "add_subdirectory|core|libvelmora.a"
    "fetchcontent|dispatch|libvelmora-dispatch.a,libvelmora.a")
foreach(c IN LISTS cases)
    string(REPLACE "|" ";" c "${c}")
    string(REPLACE "," ";" c "${c}")
    list(GET c 0 how)
    list(GET c 1 link)
    list(SUBLIST c 2 -1 expected)
    set(build ${WORK_DIR}/${how})
    run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/consumers/subproject -B ${build} -G Ninja
        -DCMAKE_CXX_COMPILER=${CXX} -DVELMORA_SOURCE_DIR=${SOURCE_DIR} -DHOW=${how} -DLINK=${link})
    file(STRINGS ${build}/CMakeCache.txt build_type REGEX "^CMAKE_BUILD_TYPE:")
    if(NOT build_type MATCHES "^CMAKE_BUILD_TYPE:[A-Z]*=$")
        message(FATAL_ERROR "${how}: the parent's build type was set: ${build_type}")
    endif()

    # Target names: velmora's own all start with velmora.
    run(ninja -C ${build} -t targets all)
    string(REGEX MATCHALL "CMakeFiles/[^/\n]+\\.dir" dirs "${last_output}")
    list(REMOVE_DUPLICATES dirs)
    foreach(d IN LISTS dirs)
        string(REGEX REPLACE "CMakeFiles/(.*)\\.dir" "\\1" t "${d}")
        if(NOT t MATCHES "^velmora" AND NOT t STREQUAL "app")
            message(FATAL_ERROR "${how}: a target named outside velmora's names: ${t}")
        endif()
    endforeach()

    run(${CMAKE_COMMAND} --build ${build})
    run(ninja -C ${build} -t commands app)
    if(last_output MATCHES "-DNDEBUG|-O2")
        message(FATAL_ERROR "${how}: the parent's program was compiled with flags it did not ask for:\n${last_output}")
    endif()
    file(GLOB_RECURSE built ${build}/*.a ${build}/*.so ${build}/*.so.*)
    set(names "")
    foreach(f IN LISTS built)
        get_filename_component(n ${f} NAME)
        list(APPEND names ${n})
    endforeach()
    list(SORT names)
    if(NOT names STREQUAL expected)
        message(FATAL_ERROR "${how}: built ${names}, not ${expected}")
    endif()
    run(${build}/app)
    if(NOT last_output MATCHES "^subproject ok [0-9]+\\.[0-9]+\\.[0-9]+\n$")
        message(FATAL_ERROR "${how}: the parent's program printed: ${last_output}")
    endif()

    set(prefix ${WORK_DIR}/${how}-prefix)
    run(${CMAKE_COMMAND} --install ${build} --prefix ${prefix})
    file(GLOB_RECURSE installed RELATIVE ${prefix} ${prefix}/*)
    if(NOT installed STREQUAL "bin/app")
        message(FATAL_ERROR "${how}: the parent's install installed: ${installed}")
    endif()
    # Installed, away from the build tree, it starts.
    file(REMOVE_RECURSE ${build})
    run(${prefix}/bin/app)
    if(NOT last_output MATCHES "^subproject ok ")
        message(FATAL_ERROR "${how}: the installed program printed: ${last_output}")
    endif()
    message(STATUS "${how}: ok")
endforeach()
file(REMOVE_RECURSE ${WORK_DIR})

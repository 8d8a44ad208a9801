# Run by CPack before it packs: the Depends of the runtime package (from
# the staged library) and of the tools package (from the staged xq-log),
# computed by dpkg-shlibdeps. A cross build's C library is not the
# machine's, so dpkg-shlibdeps reads the symbols file of its unpacked
# package (CPACK_XQ_LIBC_ROOT) for the target's architecture. The tools
# package's link to the library is resolved by the runtime package's own
# shlibs entry, as for a package built against it.
cmake_policy(VERSION 3.25)
if(NOT "runtime" IN_LIST CPACK_COMPONENTS_ALL)
    return()
endif()
file(GLOB_RECURSE library "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/runtime/*/${CPACK_XQ_RUNTIME_LIBRARY}")
if(NOT library)
    message(FATAL_ERROR "runtime_depends: ${CPACK_XQ_RUNTIME_LIBRARY} is not staged")
endif()
get_filename_component(library_dir "${library}" DIRECTORY)

# shlibs_depends COMPONENT FILE: sets CPACK_DEBIAN_<COMPONENT>_PACKAGE_DEPENDS.
function(shlibs_depends component file)
    # dpkg-shlibdeps reads a source tree's debian/control and wants the
    # binary inside a package folder (one with DEBIAN/).
    set(work "${CPACK_TOPLEVEL_DIRECTORY}/${component}-shlibdeps")
    file(REMOVE_RECURSE "${work}")
    file(MAKE_DIRECTORY "${work}/debian" "${work}/package/DEBIAN")
    file(WRITE "${work}/debian/control" "")
    file(COPY "${CPACK_XQ_RUNTIME_SHLIBS}" DESTINATION "${work}/debian")
    file(RENAME "${work}/debian/shlibs" "${work}/debian/shlibs.local")
    file(COPY ${file} DESTINATION "${work}/package")
    get_filename_component(name "${file}" NAME)

    set(command dpkg-shlibdeps -O -l${library_dir})
    if(CPACK_XQ_CROSSCOMPILING)
        if(NOT EXISTS "${CPACK_XQ_LIBC_ROOT}/DEBIAN/symbols")
            message(FATAL_ERROR "runtime_depends: a cross build needs XQ_LOG_DEB_LIBC_ROOT, the "
                                "C library's package unpacked with dpkg-deb -R (scripts/package.sh)")
        endif()
        set(command ${CMAKE_COMMAND} -E env DEB_HOST_ARCH=${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}
            ${command} -S${CPACK_XQ_LIBC_ROOT})
    endif()
    execute_process(COMMAND ${command} package/${name}
        WORKING_DIRECTORY "${work}"
        OUTPUT_VARIABLE output ERROR_VARIABLE errors RESULT_VARIABLE failed)
    if(failed OR NOT output MATCHES "shlibs:Depends=([^\n]+)")
        message(FATAL_ERROR "runtime_depends: dpkg-shlibdeps failed on ${name}: ${errors}")
    endif()
    string(TOUPPER ${component} upper)
    set(CPACK_DEBIAN_${upper}_PACKAGE_DEPENDS "${CMAKE_MATCH_1}" PARENT_SCOPE)
    message(STATUS "runtime_depends: ${component}: ${CMAKE_MATCH_1}")
endfunction()

shlibs_depends(runtime "${library}")
if("tools" IN_LIST CPACK_COMPONENTS_ALL)
    file(GLOB_RECURSE tool "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/tools/*/bin/xq-log")
    if(NOT tool)
        message(FATAL_ERROR "runtime_depends: xq-log is not staged")
    endif()
    shlibs_depends(tools "${tool}")
endif()

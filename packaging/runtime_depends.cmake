# Run by CPack before it packs: the runtime package's Depends, computed by
# dpkg-shlibdeps from the staged library. A cross build's C library is not
# the machine's, so dpkg-shlibdeps reads the symbols file of its unpacked
# package (CPACK_XQ_LIBC_ROOT) for the target's architecture.
cmake_policy(VERSION 3.25)
if(NOT "runtime" IN_LIST CPACK_COMPONENTS_ALL)
    return()
endif()
file(GLOB_RECURSE library "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/runtime/*/${CPACK_XQ_RUNTIME_LIBRARY}")
if(NOT library)
    message(FATAL_ERROR "runtime_depends: ${CPACK_XQ_RUNTIME_LIBRARY} is not staged")
endif()

# dpkg-shlibdeps reads a source tree's debian/control and wants the binary
# inside a package folder (one with DEBIAN/).
set(work "${CPACK_TOPLEVEL_DIRECTORY}/runtime-shlibdeps")
file(REMOVE_RECURSE "${work}")
file(MAKE_DIRECTORY "${work}/debian" "${work}/package/DEBIAN")
file(WRITE "${work}/debian/control" "")
file(COPY ${library} DESTINATION "${work}/package")

set(command dpkg-shlibdeps -O)
if(CPACK_XQ_CROSSCOMPILING)
    if(NOT EXISTS "${CPACK_XQ_LIBC_ROOT}/DEBIAN/symbols")
        message(FATAL_ERROR "runtime_depends: a cross build needs XQ_LOG_DEB_LIBC_ROOT, the "
                            "C library's package unpacked with dpkg-deb -R (scripts/package.sh)")
    endif()
    set(command ${CMAKE_COMMAND} -E env DEB_HOST_ARCH=${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}
        ${command} -S${CPACK_XQ_LIBC_ROOT})
endif()
execute_process(COMMAND ${command} package/${CPACK_XQ_RUNTIME_LIBRARY}
    WORKING_DIRECTORY "${work}"
    OUTPUT_VARIABLE output ERROR_VARIABLE errors RESULT_VARIABLE failed)
if(failed OR NOT output MATCHES "shlibs:Depends=([^\n]+)")
    message(FATAL_ERROR "runtime_depends: dpkg-shlibdeps failed: ${errors}")
endif()
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "${CMAKE_MATCH_1}")
message(STATUS "runtime_depends: ${CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS}")

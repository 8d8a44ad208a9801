# Run by CPack before it packs: the Depends of the runtime package (from
# the staged library) and of the tools package (from the staged xq-log),
# computed by dpkg-shlibdeps. A cross build's C library is not the
# machine's, so dpkg-shlibdeps reads the symbols file of its unpacked
# package (CPACK_XQ_LIBC_ROOT) for the target's architecture. A cross
# build given no such folder (the standard package target after any
# configure) reads the C library's version from the binary itself: the
# newest GLIBC_2.x symbol version it refers to is the oldest C library
# that has every symbol it takes. The tools package's link to the library
# is resolved by the runtime package's own shlibs entry, as for a package
# built against it.
cmake_policy(VERSION 3.25)
if(NOT "runtime" IN_LIST CPACK_COMPONENTS_ALL)
    return()
endif()
file(GLOB_RECURSE library "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/runtime/*/${CPACK_XQ_RUNTIME_LIBRARY}")
if(NOT library)
    message(FATAL_ERROR "runtime_depends: ${CPACK_XQ_RUNTIME_LIBRARY} is not staged")
endif()
get_filename_component(library_dir "${library}" DIRECTORY)

# symbol_version_depends COMPONENT FILE: sets depends from the libraries
# FILE needs and the symbol versions it takes from them: the C library
# (libc.so.6 and the dynamic loader, both in libc6) at the newest GLIBC_2.x
# referred to, this project's library through its shlibs entry. Any other
# library has no package known here.
function(symbol_version_depends component file)
    execute_process(COMMAND ${CPACK_XQ_READELF} -dVW ${file}
        OUTPUT_VARIABLE dynamic ERROR_VARIABLE errors RESULT_VARIABLE failed)
    if(failed)
        message(FATAL_ERROR "runtime_depends: ${CPACK_XQ_READELF} failed on ${file}: ${errors}")
    endif()
    file(STRINGS "${CPACK_XQ_RUNTIME_SHLIBS}" shlibs REGEX "^libxq_log ")
    string(REGEX REPLACE "^libxq_log [0-9]+ " "" own_depends "${shlibs}")
    string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[[^]\n]+\\]" needed "${dynamic}")
    set(libc OFF)
    set(libc_version "")
    set(others "")
    foreach(entry IN LISTS needed)
        string(REGEX REPLACE ".*\\[(.+)\\]$" "\\1" library "${entry}")
        if(library STREQUAL "libc.so.6" OR library MATCHES "^ld-linux[-a-z0-9_]*\\.so\\.[0-9]+$")
            set(libc ON)
        elseif(library MATCHES "^libxq_log\\.so\\.")
            list(APPEND others "${own_depends}")
        else()
            message(FATAL_ERROR "runtime_depends: ${file} needs ${library}, whose package only "
                "dpkg-shlibdeps can tell: give XQ_LOG_DEB_LIBC_ROOT")
        endif()
    endforeach()
    string(REGEX MATCHALL "Name: GLIBC_[0-9]+\\.[0-9]+(\\.[0-9]+)?" references "${dynamic}")
    foreach(reference IN LISTS references)
        string(REPLACE "Name: GLIBC_" "" version "${reference}")
        if(version VERSION_GREATER libc_version)
            set(libc_version ${version})
        endif()
    endforeach()
    set(result "")
    if(libc AND libc_version)
        list(APPEND result "libc6 (>= ${libc_version})")
    elseif(libc)
        list(APPEND result libc6)
    endif()
    list(APPEND result ${others})
    list(SORT result)
    list(JOIN result ", " result)
    set(depends "${result}" PARENT_SCOPE)
    message(STATUS "runtime_depends: ${component}: ${result} (from the symbol versions)")
endfunction()

# shlibs_depends COMPONENT FILE: sets CPACK_DEBIAN_<COMPONENT>_PACKAGE_DEPENDS.
function(shlibs_depends component file)
    string(TOUPPER ${component} upper)
    if(CPACK_XQ_CROSSCOMPILING AND NOT CPACK_XQ_LIBC_ROOT)
        symbol_version_depends(${component} "${file}")
        set(CPACK_DEBIAN_${upper}_PACKAGE_DEPENDS "${depends}" PARENT_SCOPE)
        return()
    endif()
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
            message(FATAL_ERROR "runtime_depends: XQ_LOG_DEB_LIBC_ROOT (${CPACK_XQ_LIBC_ROOT}) is not "
                                "the C library's package unpacked with dpkg-deb -R")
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

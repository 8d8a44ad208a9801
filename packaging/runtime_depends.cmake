# Run by CPack before it packs: the Depends of every package that holds
# programs or libraries, computed by dpkg-shlibdeps from what its staged
# ELF files need (their NEEDED entries and the symbol versions they take).
# A package without any (the development package) keeps the Depends that
# cmake/packaging.cmake states. A link to this project's library is
# resolved by the runtime package's own shlibs entry, as for any package
# built against it, so a program that links the library depends on
# libxq-log1 at the version that entry names.
#
# A cross build's C library is not the machine's, so dpkg-shlibdeps reads
# the symbols file of its unpacked package (CPACK_XQ_LIBC_ROOT) for the
# target's architecture. A cross build given no such folder (the standard
# package target after any configure) reads the C library's version from
# the binaries themselves: the newest GLIBC_2.x symbol version they refer
# to is the oldest C library that has every symbol they take.
cmake_policy(VERSION 3.25)
if(NOT "runtime" IN_LIST CPACK_COMPONENTS_ALL)
    return()
endif()
file(GLOB_RECURSE library "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/runtime/*/${CPACK_XQ_RUNTIME_LIBRARY}")
if(NOT library)
    message(FATAL_ERROR "runtime_depends: ${CPACK_XQ_RUNTIME_LIBRARY} is not staged")
endif()
get_filename_component(library_dir "${library}" DIRECTORY)

# symbol_version_depends COMPONENT FILE...: sets depends from the libraries
# the files need and the symbol versions they take from them: the C library
# (libc.so.6 and the dynamic loader, both in libc6) at the newest GLIBC_2.x
# referred to, this project's library through its shlibs entry. Any other
# library has no package known here.
function(symbol_version_depends component)
    set(dynamic "")
    foreach(file IN LISTS ARGN)
        execute_process(COMMAND ${CPACK_XQ_READELF} -dVW ${file}
            OUTPUT_VARIABLE output ERROR_VARIABLE errors RESULT_VARIABLE failed)
        if(failed)
            message(FATAL_ERROR "runtime_depends: ${CPACK_XQ_READELF} failed on ${file}: ${errors}")
        endif()
        string(APPEND dynamic "${output}")
    endforeach()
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
            message(FATAL_ERROR "runtime_depends: ${component} needs ${library}, whose package "
                "only dpkg-shlibdeps can tell: give XQ_LOG_DEB_LIBC_ROOT")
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
    list(REMOVE_DUPLICATES result)
    list(SORT result)
    list(JOIN result ", " result)
    set(depends "${result}" PARENT_SCOPE)
    message(STATUS "runtime_depends: ${component}: ${result} (from the symbol versions)")
endfunction()

# shlibs_depends COMPONENT FILE...: sets CPACK_DEBIAN_<COMPONENT>_PACKAGE_DEPENDS
# from all the files together.
function(shlibs_depends component)
    string(TOUPPER ${component} upper)
    if(CPACK_XQ_CROSSCOMPILING AND NOT CPACK_XQ_LIBC_ROOT)
        symbol_version_depends(${component} ${ARGN})
        set(CPACK_DEBIAN_${upper}_PACKAGE_DEPENDS "${depends}" PARENT_SCOPE)
        return()
    endif()
    # dpkg-shlibdeps reads a source tree's debian/control and wants the
    # binaries inside a package folder (one with DEBIAN/).
    set(work "${CPACK_TOPLEVEL_DIRECTORY}/${component}-shlibdeps")
    file(REMOVE_RECURSE "${work}")
    file(MAKE_DIRECTORY "${work}/debian" "${work}/package/DEBIAN")
    file(WRITE "${work}/debian/control" "")
    file(COPY "${CPACK_XQ_RUNTIME_SHLIBS}" DESTINATION "${work}/debian")
    file(RENAME "${work}/debian/shlibs" "${work}/debian/shlibs.local")
    set(staged "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/${component}")
    set(files "")
    foreach(file IN LISTS ARGN)
        file(RELATIVE_PATH path "${staged}" "${file}")
        get_filename_component(dir "${work}/package/${path}" DIRECTORY)
        file(COPY ${file} DESTINATION "${dir}")
        list(APPEND files "package/${path}")
    endforeach()

    set(command dpkg-shlibdeps -O -l${library_dir})
    if(CPACK_XQ_CROSSCOMPILING)
        if(NOT EXISTS "${CPACK_XQ_LIBC_ROOT}/DEBIAN/symbols")
            message(FATAL_ERROR "runtime_depends: XQ_LOG_DEB_LIBC_ROOT (${CPACK_XQ_LIBC_ROOT}) is not "
                                "the C library's package unpacked with dpkg-deb -R")
        endif()
        set(command ${CMAKE_COMMAND} -E env DEB_HOST_ARCH=${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}
            ${command} -S${CPACK_XQ_LIBC_ROOT})
    endif()
    execute_process(COMMAND ${command} ${files}
        WORKING_DIRECTORY "${work}"
        OUTPUT_VARIABLE output ERROR_VARIABLE errors RESULT_VARIABLE failed)
    if(failed OR NOT output MATCHES "shlibs:Depends=([^\n]+)")
        message(FATAL_ERROR "runtime_depends: dpkg-shlibdeps failed on ${component}: ${errors}")
    endif()
    set(CPACK_DEBIAN_${upper}_PACKAGE_DEPENDS "${CMAKE_MATCH_1}" PARENT_SCOPE)
    message(STATUS "runtime_depends: ${component}: ${CMAKE_MATCH_1}")
endfunction()

# Every package's ELF files, links left out (they name a file of the same
# package, or of another).
foreach(component IN LISTS CPACK_COMPONENTS_ALL)
    file(GLOB_RECURSE staged LIST_DIRECTORIES false "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/${component}/*")
    set(binaries "")
    foreach(file IN LISTS staged)
        if(IS_SYMLINK "${file}")
            continue()
        endif()
        file(READ "${file}" magic LIMIT 4 HEX)
        if(magic STREQUAL "7f454c46")
            list(APPEND binaries "${file}")
        endif()
    endforeach()
    if(binaries)
        shlibs_depends(${component} ${binaries})
    endif()
endforeach()

# Run by CPack after it packs: the packages that a root may hold for
# several architectures at once (the library and its development files)
# get "Multi-Arch: same", which CPack's DEB generator has no variable for:
# each is unpacked, its control file given the field, and packed again as
# CPack packs (gzip, files owned by root). Their files outside the
# multiarch folder (headers, copyright, changelog) are the same for every
# architecture, as the field requires.
cmake_policy(VERSION 3.25)
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
    get_filename_component(name "${deb}" NAME)
    string(REGEX REPLACE "_.*" "" package "${name}")
    if(NOT package IN_LIST CPACK_XQ_MULTIARCH_SAME)
        continue()
    endif()
    set(tree "${CPACK_TOPLEVEL_DIRECTORY}/multiarch/${package}")
    file(REMOVE_RECURSE "${tree}")
    file(MAKE_DIRECTORY "${CPACK_TOPLEVEL_DIRECTORY}/multiarch")
    execute_process(COMMAND dpkg-deb -R "${deb}" "${tree}" RESULT_VARIABLE failed)
    if(failed)
        message(FATAL_ERROR "multiarch: dpkg-deb -R failed on ${name}")
    endif()
    file(READ "${tree}/DEBIAN/control" control)
    if(NOT control MATCHES "(^|\n)Multi-Arch:")
        string(REGEX REPLACE "(^|\n)(Architecture: [^\n]*\n)" "\\1\\2Multi-Arch: same\n"
               control "${control}")
        if(NOT control MATCHES "\nMulti-Arch: same\n")
            message(FATAL_ERROR "multiarch: ${name} has no Architecture field")
        endif()
        file(WRITE "${tree}/DEBIAN/control" "${control}")
    endif()
    execute_process(COMMAND dpkg-deb --root-owner-group -Zgzip --build "${tree}" "${deb}"
        OUTPUT_QUIET RESULT_VARIABLE failed)
    if(failed)
        message(FATAL_ERROR "multiarch: dpkg-deb --build failed on ${name}")
    endif()
    file(REMOVE_RECURSE "${tree}")
    message(STATUS "multiarch: ${name}: Multi-Arch: same")
endforeach()

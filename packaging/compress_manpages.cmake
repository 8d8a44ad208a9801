# Run by CPack on its staging folder before it packs: every manual page is
# compressed as Debian's policy wants it (gzip -9, no name or time stamp).
cmake_policy(VERSION 3.25)
file(GLOB_RECURSE files "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
foreach(file IN LISTS files)
    if(file MATCHES "/share/man/man[1-9]/[^/]+\\.[1-9]$" AND NOT IS_SYMLINK "${file}")
        execute_process(COMMAND gzip -9nf "${file}" RESULT_VARIABLE failed)
        if(failed)
            message(FATAL_ERROR "gzip failed on ${file}")
        endif()
    endif()
endforeach()

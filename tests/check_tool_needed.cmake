# xq-log's NEEDED entries: the C library (and, on 32-bit ARM, the loader
# that holds the stack protector's guard), no C++ runtime and no libgcc_s.
# The library's code is linked into it, so it does not name the library.
cmake_policy(VERSION 3.25)
execute_process(COMMAND ${READELF} -d ${PROGRAM} OUTPUT_VARIABLE dynamic RESULT_VARIABLE failed)
if(failed)
    message(FATAL_ERROR "readelf failed on ${PROGRAM}")
endif()
string(REGEX MATCHALL "Shared library: \\[[^]]+\\]" needed "${dynamic}")
list(TRANSFORM needed REPLACE "Shared library: \\[([^]]+)\\]" "\\1")
set(allowed libc.so.6 ld-linux-armhf.so.3)
foreach(library IN LISTS needed)
    if(NOT library IN_LIST allowed)
        message(FATAL_ERROR "xq-log needs ${library}; it may need only ${allowed}")
    endif()
endforeach()
message(STATUS "xq-log needs ${needed}")

# The tests need GoogleTest: Debian's source package (built with this
# build's compiler and flags, tests/CMakeLists.txt) or an installed one. A
# plain build on a machine without it builds everything else and leaves
# the tests out with one status line; tests asked for with
# -DBUILD_TESTING=ON stop the configure instead.
if(NOT BUILD_TESTING OR TARGET GTest::gtest_main OR EXISTS /usr/src/googletest/CMakeLists.txt)
    return()
endif()
find_package(GTest QUIET)
if(GTest_FOUND)
    return()
endif()
if(XQ_LOG_TESTING_DEFAULTED)
    message(STATUS "Tests left out: they need GoogleTest (apt install googletest), "
        "or pass -DBUILD_TESTING=OFF")
    set(BUILD_TESTING OFF)
else()
    message(FATAL_ERROR "Tests asked for (BUILD_TESTING=ON), but GoogleTest is missing: "
        "apt install googletest, or pass -DBUILD_TESTING=OFF")
endif()

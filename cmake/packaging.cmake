# Debian packages of the project, made by CPack's DEB generator from the
# install components:
#   libxq-log1     runtime      the shared library (SONAME libxq_log.so.1)
#   libxq-log-dev  development  headers, .so link, pkg-config file, CMake package
#                               (these two Multi-Arch: same, packaging/multiarch.cmake)
#   xq-peer        peer         the laptop's tool, its man page and the Wireshark
#                               dissector (amd64, when the tool is built)
#   xq-log-tools   tools        xq-log, the command for the device's scripts,
#                               and its man page (every architecture)
# Names and versions come from project(). The dependencies of every
# package that holds programs or libraries are computed by dpkg-shlibdeps
# from its staged ELF files (packaging/runtime_depends.cmake), a link to
# this project's library through the runtime package's shlibs entry; a
# cross build names the package folder of its C library in
# XQ_LOG_DEB_LIBC_ROOT (scripts/package.sh does), or else gets them from
# the C library symbol versions its binaries refer to.
#
# The packages install under /usr whatever prefix the build was configured
# with, the library in the multiarch folder that CMakeLists.txt gives every
# Debian build.

# The Debian architecture of the build's target: the compiler's multiarch
# triplet (x86_64-linux-gnu, arm-linux-gnueabihf; CMakeLists.txt asks it)
# is Debian's own.
find_program(XQ_DPKG_ARCHITECTURE dpkg-architecture)
if(XQ_DPKG_ARCHITECTURE AND XQ_LOG_MULTIARCH)
    execute_process(COMMAND ${XQ_DPKG_ARCHITECTURE} -t${XQ_LOG_MULTIARCH} -qDEB_HOST_ARCH
        OUTPUT_VARIABLE xq_deb_architecture OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(NOT xq_deb_architecture OR NOT BUILD_SHARED_LIBS)
    return()  # not a Debian toolchain, or no shared library: no packages
endif()
set(XQ_LOG_DEB_LIBC_ROOT "" CACHE PATH
    "Cross builds: the unpacked C library package (dpkg-deb -R) that dpkg-shlibdeps reads; empty: the binaries' symbol versions")

set(xq_runtime_package libxq-log${PROJECT_VERSION_MAJOR})
set(xq_deb_components runtime development)
if(TARGET xq-peer AND xq_deb_architecture STREQUAL "amd64")
    list(APPEND xq_deb_components peer)
endif()
if(TARGET xq-log)
    list(APPEND xq_deb_components tools)
endif()
if(NOT CMAKE_INSTALL_LIBDIR STREQUAL "lib/${XQ_LOG_MULTIARCH}")
    message(WARNING "CMAKE_INSTALL_LIBDIR is ${CMAKE_INSTALL_LIBDIR}: the Debian packages "
        "will not hold the library in Debian's multiarch folder, lib/${XQ_LOG_MULTIARCH}")
endif()
set(xq_deb_names_runtime ${xq_runtime_package})
set(xq_deb_names_development libxq-log-dev)
set(xq_deb_names_peer xq-peer)
set(xq_deb_names_tools xq-log-tools)

# Each package's copyright and changelog (of a native package, compressed
# without a time stamp), installed only into the packages.
set(xq_packaging ${CMAKE_CURRENT_BINARY_DIR}/packaging)
configure_file(packaging/changelog.in ${xq_packaging}/changelog @ONLY)
execute_process(COMMAND gzip -9nf ${xq_packaging}/changelog RESULT_VARIABLE xq_gzip_failed)
if(xq_gzip_failed)
    message(FATAL_ERROR "gzip of the Debian changelog failed")
endif()
foreach(component IN LISTS xq_deb_components)
    install(FILES packaging/copyright ${xq_packaging}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${xq_deb_names_${component}}
        COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

# The runtime package's control files: its shlibs entry for the packages
# built against it (this project's own among them), and the ldconfig
# trigger. CPack's own shlibs and dependency steps stay off for every
# package: for the runtime package they also write maintainer scripts
# that call ldconfig, which then cannot install into a root of another
# architecture, and they know no package for the link to the library in
# the build, so they leave that dependency out.
file(WRITE ${xq_packaging}/shlibs
     "libxq_log ${PROJECT_VERSION_MAJOR} ${xq_runtime_package} (>= ${PROJECT_VERSION})\n")
configure_file(packaging/triggers ${xq_packaging}/triggers COPYONLY)

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(CPACK_COMPONENTS_ALL ${xq_deb_components})
set(CPACK_PACKAGE_NAME xq-log)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Each package's synopsis is the first line of its own description.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_PACKAGE_VENDOR "xq_log")
set(CPACK_PACKAGE_CONTACT "xq_log maintainers <xq-log@radar.example.com>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_PRE_BUILD_SCRIPTS
    ${CMAKE_CURRENT_SOURCE_DIR}/packaging/compress_manpages.cmake
    ${CMAKE_CURRENT_SOURCE_DIR}/packaging/runtime_depends.cmake)
# The library and its development files for several architectures in one
# root (a multiarch cross root, a laptop with the device's sysroot).
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_SOURCE_DIR}/packaging/multiarch.cmake)
set(CPACK_XQ_MULTIARCH_SAME ${xq_runtime_package} libxq-log-dev)
# Read by runtime_depends.cmake.
set(CPACK_XQ_RUNTIME_LIBRARY libxq_log.so.${PROJECT_VERSION})
set(CPACK_XQ_RUNTIME_SHLIBS ${xq_packaging}/shlibs)
set(CPACK_XQ_CROSSCOMPILING ${CMAKE_CROSSCOMPILING})
set(CPACK_XQ_LIBC_ROOT ${XQ_LOG_DEB_LIBC_ROOT})
set(CPACK_XQ_READELF ${CMAKE_READELF})

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${xq_deb_architecture})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://radar.example.com/xq_log")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${xq_runtime_package})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${xq_packaging}/shlibs ${xq_packaging}/triggers)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "logging library for the radar device's processes
libxq_log gives a device process leveled logging to the system log,
mirroring of every line as raw Ethernet frames to the local segment, UDP
debug datagrams and three size-limited data logs, through a plain C
interface that needs nothing but the C library.

This package holds the shared library.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libxq-log-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${xq_runtime_package} (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "logging library for the radar device's processes (development files)
libxq_log gives a device process leveled logging to the system log,
mirroring of every line as raw Ethernet frames to the local segment, UDP
debug datagrams and three size-limited data logs, through a plain C
interface that needs nothing but the C library.

This package holds the headers, the pkg-config file and the CMake package
(xq_log::xq_log).")

set(CPACK_DEBIAN_PEER_PACKAGE_NAME xq-peer)
set(CPACK_DEBIAN_PEER_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PEER_DESCRIPTION "peer tool for the radar device's wire log
xq-peer runs on a laptop on the device's network segment: it receives the
log lines that the device's processes mirror as raw Ethernet frames and
talks to the device's raw link.

This package also holds a Wireshark dissector for those frames.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME xq-log-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "log lines and data records from a radar device's scripts
xq-log gives a device's shell scripts what libxq_log gives its processes:
a prefixed line to the system log, mirrored as a raw Ethernet frame, a UDP
debug datagram, or a record in one of the three data logs, taken in turn
with every process that writes them, so that no record is torn by a cut.")

include(CPack)

# Whether xq-peer is built: XQ_LOG_PEER_FOUND. The tool's libraries are
# looked up together through pkg-config, one line per library below, as
# "pkg-config module:Debian package". AUTO builds the tool when all are
# there and otherwise leaves it out with one status line that names what
# to install; ON stops the configure with that line; OFF does not look.
set(XQ_LOG_PEER_MODULES
    libpcap:libpcap-dev
    libpcre2-8:libpcre2-dev
    relp:librelp-dev
    nlohmann_json:nlohmann-json3-dev)

set(XQ_LOG_PEER_FOUND OFF)
set(XQ_LOG_PEER_LEFT_OUT "")
if(XQ_LOG_BUILD_PEER STREQUAL "OFF" OR NOT XQ_LOG_BUILD_PEER)
    return()
endif()

find_package(PkgConfig QUIET)
set(xq_peer_missing "")
if(NOT PKG_CONFIG_FOUND)
    list(APPEND xq_peer_missing pkg-config)
endif()
foreach(entry IN LISTS XQ_LOG_PEER_MODULES)
    string(REPLACE ":" ";" entry "${entry}")
    list(GET entry 0 module)
    list(GET entry 1 package)
    if(PKG_CONFIG_FOUND)
        string(MAKE_C_IDENTIFIER "XQ_PEER_DEP_${module}" prefix)
        pkg_check_modules(${prefix} QUIET ${module})
        if(${prefix}_FOUND)
            continue()
        endif()
    endif()
    list(APPEND xq_peer_missing ${package})
endforeach()

if(NOT xq_peer_missing)
    set(XQ_LOG_PEER_FOUND ON)
    return()
endif()
list(JOIN xq_peer_missing " " xq_peer_missing)
set(xq_peer_install "apt install ${xq_peer_missing}")
if(XQ_LOG_BUILD_PEER STREQUAL "AUTO")
    message(STATUS "xq-peer (the laptop's tool) left out, its libraries are missing: "
        "${xq_peer_install}, or pass -DXQ_LOG_BUILD_PEER=OFF")
    set(XQ_LOG_PEER_LEFT_OUT "${xq_peer_install}")
else()
    message(FATAL_ERROR "xq-peer asked for (XQ_LOG_BUILD_PEER=ON), but its libraries are "
        "missing: ${xq_peer_install}, or pass -DXQ_LOG_BUILD_PEER=OFF")
endif()

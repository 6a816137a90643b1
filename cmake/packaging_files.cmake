# SPDX-License-Identifier: Apache-2.0
# The files of packaging/ that are installed as they stand, by component: one line per kind
# of file. A new file in a folder listed here needs no change; a new kind of file needs one
# line. Files are configured first (@ONLY), so they can name the installed paths:
# @VTAPA_TOOL_PATH@ (the installed tool), @VTAPA_CONFIG_DIR@ (its configuration folder),
# @VTAPA_SITE_USER@ (the site's system user),
# @CMAKE_INSTALL_FULL_BINDIR@ and the other GNUInstallDirs paths.
#
#   vtapa_packaging_files(COMPONENT GLOB PATTERNS... DESTINATION DIR [MODE 0644|0755])
#
# A DESTINATION under /etc (give it as ${VTAPA_INSTALL_SYSCONFDIR}/...) makes the files
# conffiles of the component's package.

set(VTAPA_TOOL_PATH ${CMAKE_INSTALL_FULL_BINDIR}/vtapa)
set(VTAPA_CONFIG_DIR ${CMAKE_INSTALL_FULL_SYSCONFDIR}/vtapa)
set(VTAPA_SITE_USER vtapa-site CACHE STRING "The site server's system user")
# systemd reads units from <prefix>/lib/systemd/system (/usr/lib/systemd/system for /usr).
set(VTAPA_SYSTEMD_UNIT_DIR lib/systemd/system CACHE STRING "Folder of systemd units")
# /etc for a /usr install, <prefix>/etc otherwise (as GNUInstallDirs has it).
if(CMAKE_INSTALL_FULL_SYSCONFDIR STREQUAL "/etc")
    set(VTAPA_INSTALL_SYSCONFDIR /etc)
else()
    set(VTAPA_INSTALL_SYSCONFDIR ${CMAKE_INSTALL_SYSCONFDIR})
endif()

set_property(GLOBAL PROPERTY VTAPA_CONFFILES_site "")
set_property(GLOBAL PROPERTY VTAPA_CONFFILES_tool "")

function(vtapa_packaging_files component)
    cmake_parse_arguments(P "" "DESTINATION;MODE" "GLOB" ${ARGN})
    list(TRANSFORM P_GLOB PREPEND ${CMAKE_SOURCE_DIR}/)
    file(GLOB files CONFIGURE_DEPENDS ${P_GLOB})
    if(P_MODE STREQUAL "0755")
        set(permissions OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
            WORLD_EXECUTE)
    else()
        set(permissions OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    endif()
    foreach(file ${files})
        file(RELATIVE_PATH relative ${CMAKE_SOURCE_DIR} ${file})
        set(configured ${CMAKE_BINARY_DIR}/${relative})
        configure_file(${file} ${configured} @ONLY)
        install(FILES ${configured} DESTINATION ${P_DESTINATION} PERMISSIONS ${permissions}
            COMPONENT ${component})
        if(P_DESTINATION MATCHES "^/etc(/|$)")
            get_filename_component(name ${file} NAME)
            set_property(GLOBAL APPEND PROPERTY VTAPA_CONFFILES_${component}
                ${P_DESTINATION}/${name})
        endif()
    endforeach()
endfunction()

# The site: its systemd units, configuration and log rotation.
vtapa_packaging_files(site GLOB packaging/systemd/*.service packaging/systemd/*.socket
    packaging/systemd/*.target DESTINATION ${VTAPA_SYSTEMD_UNIT_DIR})
vtapa_packaging_files(site GLOB packaging/site/*.conf DESTINATION ${VTAPA_INSTALL_SYSCONFDIR}/vtapa)
vtapa_packaging_files(site GLOB packaging/logrotate/* DESTINATION ${VTAPA_INSTALL_SYSCONFDIR}/logrotate.d)
# Alert rules for Prometheus, for the operator to load (docs/operations.md).
vtapa_packaging_files(site GLOB packaging/prometheus/*.yml
    DESTINATION ${CMAKE_INSTALL_DATADIR}/vtapa/prometheus)

# The browser host: the native-messaging host manifest templates `vtapa browser install`
# fills in.
vtapa_packaging_files(tool GLOB packaging/browser/*.json
    DESTINATION ${CMAKE_INSTALL_DATADIR}/vtapa/browser)

# SPDX-License-Identifier: Apache-2.0
# The Debian packages: one per install component (cmake/install.cmake), built by CPack from a
# tree configured for the /usr prefix with Debian's build flags: `make debs`, which runs
# scripts/build-debs.sh.
option(VTAPA_DEB "Install the copyright and changelog files of each Debian package" OFF)
set(VTAPA_DEB_MAINTAINER "vtapa developers <vtapa-developers@example.org>" CACHE STRING
    "Maintainer of the Debian packages")
set(VTAPA_DEB_VERSION ${PROJECT_VERSION}-1)

# Each package's changelog is dated by the last commit of the tree it was built from, and its
# copyright spans the years of the commits.
execute_process(COMMAND git -C ${CMAKE_SOURCE_DIR} log -1 --format=%cD
    OUTPUT_VARIABLE VTAPA_DEB_DATE OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
execute_process(COMMAND git -C ${CMAKE_SOURCE_DIR} log --format=%cd --date=format:%Y
    OUTPUT_VARIABLE years OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT VTAPA_DEB_DATE)
    string(TIMESTAMP VTAPA_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
    string(TIMESTAMP years "%Y" UTC)
endif()
string(REPLACE "\n" ";" years "${years}")
list(SORT years)
list(GET years 0 first_year)
list(GET years -1 last_year)
if(first_year STREQUAL last_year)
    set(VTAPA_COPYRIGHT_YEARS ${first_year})
else()
    set(VTAPA_COPYRIGHT_YEARS ${first_year}-${last_year})
endif()

set(VTAPA_DEB_SCRIPTS ${CMAKE_SOURCE_DIR}/packaging/debian)
set(VTAPA_DEB_STAGE ${CMAKE_BINARY_DIR}/packaging/debian)

# vtapa_deb_package(COMPONENT PACKAGE SECTION SUMMARY DESCRIPTION [DEPENDS COMPONENTS...]
#                   [EXTRA_DEPENDS TEXT] [SCRIPTS NAMES...] [MULTIARCH same|foreign])
# SCRIPTS are maintainer scripts and control files in packaging/debian/, named
# PACKAGE.postinst and so on, configured (@ONLY) first.
function(vtapa_deb_package component package section summary description)
    cmake_parse_arguments(D "" "EXTRA_DEPENDS;MULTIARCH" "DEPENDS;SCRIPTS" ${ARGN})
    string(TOUPPER ${component} C)
    set(CPACK_DEBIAN_${C}_PACKAGE_NAME ${package} PARENT_SCOPE)
    set(CPACK_DEBIAN_${C}_PACKAGE_SECTION ${section} PARENT_SCOPE)
    set(CPACK_COMPONENT_${C}_DESCRIPTION "${summary}\n${description}" PARENT_SCOPE)
    set(CPACK_COMPONENT_${C}_DEPENDS ${D_DEPENDS} PARENT_SCOPE)
    if(D_EXTRA_DEPENDS)
        set(CPACK_DEBIAN_${C}_PACKAGE_DEPENDS "${D_EXTRA_DEPENDS}" PARENT_SCOPE)
    endif()
    if(D_MULTIARCH)
        set(CPACK_DEBIAN_${C}_PACKAGE_MULTIARCH ${D_MULTIARCH} PARENT_SCOPE)
    endif()

    set(extra "")
    foreach(script ${D_SCRIPTS})
        configure_file(${VTAPA_DEB_SCRIPTS}/${package}.${script} ${VTAPA_DEB_STAGE}/${package}/${script}
            @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
            WORLD_READ WORLD_EXECUTE)
        list(APPEND extra ${VTAPA_DEB_STAGE}/${package}/${script})
    endforeach()
    get_property(conffiles GLOBAL PROPERTY VTAPA_CONFFILES_${component})
    if(conffiles)
        list(JOIN conffiles "\n" text)
        file(WRITE ${VTAPA_DEB_STAGE}/${package}/conffiles "${text}\n")
        list(APPEND extra ${VTAPA_DEB_STAGE}/${package}/conffiles)
    endif()
    set(CPACK_DEBIAN_${C}_PACKAGE_CONTROL_EXTRA "${extra}" PARENT_SCOPE)

    if(VTAPA_DEB)
        set(doc ${VTAPA_DEB_STAGE}/${package}/doc)
        set(VTAPA_DEB_PACKAGE ${package})
        configure_file(${VTAPA_DEB_SCRIPTS}/changelog.in ${doc}/changelog.Debian @ONLY)
        execute_process(COMMAND ${VTAPA_GZIP} -9nf ${doc}/changelog.Debian)
        configure_file(${VTAPA_DEB_SCRIPTS}/copyright.in ${doc}/copyright @ONLY)
        install(FILES ${doc}/copyright ${doc}/changelog.Debian.gz
            DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
    endif()
endfunction()

vtapa_deb_package(library libvtapa1 libs
    "site authentication for the Vantorell anti-phishing client"
    "libvtapa tells its host whether the site behind a URL is the genuine site of a
participating organisation at which this client registered, and keeps the
directories it needs for that up to date. Its data folder holds the update
server list and the intranet key file of the deployment."
    MULTIARCH same SCRIPTS postrm triggers)
vtapa_deb_package(dev libvtapa-dev libdevel
    "site authentication for the Vantorell client - development files"
    "The header <vtapa/vtapa.h> with a name for every result and error code,
the pkg-config file vtapa.pc, the CMake package vtapa::vtapa and the manual
page libvtapa(3)."
    DEPENDS library MULTIARCH same)
vtapa_deb_package(tool vtapa net
    "command-line tool and browser host of the Vantorell site authentication"
    "vtapa has one subcommand per export of libvtapa (identity, registration,
authentication, page check, update), the client's records and registry
editor, the native-messaging host of the browser extension, and the site
side: authentication server, data-file producer, check-file publisher."
    DEPENDS library)
vtapa_deb_package(site vtapa-site net
    "authentication server of a site taking part in Vantorell"
    "The systemd units and configuration that run the authentication server of a
participating site (vtapa site serve) as the system user ${VTAPA_SITE_USER}."
    DEPENDS tool EXTRA_DEPENDS "adduser" SCRIPTS postinst postrm prerm)
# Its log rotation (/etc/logrotate.d/vtapa-site) needs logrotate to do anything.
set(CPACK_DEBIAN_SITE_PACKAGE_RECOMMENDS "logrotate")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vtapa)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${VTAPA_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VTAPA_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL library dev tool site)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/debs)
include(CPack)

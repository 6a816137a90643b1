# SPDX-License-Identifier: Apache-2.0
# What `cmake --install` puts where, by component (one Debian package each, cmake/debian.cmake):
#
#   library  libvtapa.so.1.x.y, its SONAME link, the library's data folder   libvtapa1
#   dev      the headers, libvtapa.so, vtapa.pc, the CMake package, libvtapa(3)   libvtapa-dev
#   tool     the vtapa tool, vtapa(1), its bash completion, the browser host files   vtapa
#   site     the site's systemd units and configuration, its system user   vtapa-site
#
# The files of packaging/ that are installed as they stand are listed in
# cmake/packaging_files.cmake.
include(CMakePackageConfigHelpers)

set(VTAPA_SO_VERSION ${PROJECT_VERSION_MAJOR})
set_target_properties(vtapa PROPERTIES
    VERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}
    SOVERSION ${VTAPA_SO_VERSION})

# --- the library and its data folder ---------------------------------------------------------
install(TARGETS vtapa EXPORT vtapaTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library NAMELINK_COMPONENT dev
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY DESTINATION ${VTAPA_INSTALL_DATADIR} COMPONENT library)
# The operator's trust file for signed updates (docs/update-signing.md), when the build is given
# one: installed as "sudattrust.ktd" beside the update server list. Without it the library's
# updates are not signed; an administrator may put the file there later.
set(VTAPA_UPDATE_TRUST_FILE "" CACHE FILEPATH
    "Trust file of the update signing keys, installed as <libdir>/vtapa/sudattrust.ktd")
if(VTAPA_UPDATE_TRUST_FILE)
    install(FILES ${VTAPA_UPDATE_TRUST_FILE} DESTINATION ${VTAPA_INSTALL_DATADIR}
        RENAME sudattrust.ktd PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
        COMPONENT library)
endif()

# --- for hosts: headers, pkg-config, the CMake package -----------------------------------------
install(DIRECTORY ${CMAKE_SOURCE_DIR}/include/vtapa DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
    COMPONENT dev FILES_MATCHING PATTERN "*.h")

# vtapa.pc names the prefix it is installed under, which `cmake --install --prefix` may choose
# after the build: its prefix is filled in when it is installed.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    set(VTAPA_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
    set(VTAPA_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
    set(VTAPA_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
    set(VTAPA_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
set(VTAPA_PC_PREFIX "@VTAPA_PC_PREFIX@")  # kept for the install step
configure_file(${CMAKE_SOURCE_DIR}/packaging/vtapa.pc.in ${CMAKE_BINARY_DIR}/packaging/vtapa.pc.in
    @ONLY)
install(CODE "
    set(VTAPA_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    configure_file(\"${CMAKE_BINARY_DIR}/packaging/vtapa.pc.in\"
                   \"${CMAKE_BINARY_DIR}/packaging/installed/vtapa.pc\" @ONLY)
    file(INSTALL \"${CMAKE_BINARY_DIR}/packaging/installed/vtapa.pc\"
         DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\")"
    COMPONENT dev)

set(VTAPA_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vtapa)
install(EXPORT vtapaTargets NAMESPACE vtapa:: DESTINATION ${VTAPA_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(${CMAKE_SOURCE_DIR}/packaging/vtapaConfig.cmake.in
    ${CMAKE_BINARY_DIR}/packaging/vtapaConfig.cmake INSTALL_DESTINATION ${VTAPA_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/packaging/vtapaConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/packaging/vtapaConfig.cmake
    ${CMAKE_BINARY_DIR}/packaging/vtapaConfigVersion.cmake
    DESTINATION ${VTAPA_CMAKE_DIR} COMPONENT dev)

# --- the tool, its manual and completion -------------------------------------------------------
install(TARGETS vtapa_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)

# vtapa(1) and the completion are written by the tool from its own command list, so they list
# every command the tool has; libvtapa(3) is written by hand. Manual pages are installed
# compressed, as Debian wants them.
find_program(VTAPA_GZIP gzip REQUIRED)
set(VTAPA_GENERATED ${CMAKE_BINARY_DIR}/packaging)
add_custom_command(OUTPUT ${VTAPA_GENERATED}/vtapa.1 ${VTAPA_GENERATED}/vtapa.1.gz
    COMMAND $<TARGET_FILE:vtapa_tool> --roff-manual > ${VTAPA_GENERATED}/vtapa.1
    COMMAND ${VTAPA_GZIP} -9nf -k ${VTAPA_GENERATED}/vtapa.1
    DEPENDS vtapa_tool
    COMMENT "Writing vtapa(1) from the tool's commands")
add_custom_command(OUTPUT ${VTAPA_GENERATED}/vtapa.bash-completion
    COMMAND $<TARGET_FILE:vtapa_tool> --bash-completion > ${VTAPA_GENERATED}/vtapa.bash-completion
    DEPENDS vtapa_tool
    COMMENT "Writing the bash completion from the tool's commands")
configure_file(${CMAKE_SOURCE_DIR}/packaging/man/libvtapa.3 ${VTAPA_GENERATED}/libvtapa.3 @ONLY)
add_custom_command(OUTPUT ${VTAPA_GENERATED}/libvtapa.3.gz
    COMMAND ${VTAPA_GZIP} -9nf -k ${VTAPA_GENERATED}/libvtapa.3
    DEPENDS ${VTAPA_GENERATED}/libvtapa.3)
add_custom_target(vtapa_manuals ALL DEPENDS ${VTAPA_GENERATED}/vtapa.1.gz
    ${VTAPA_GENERATED}/vtapa.bash-completion ${VTAPA_GENERATED}/libvtapa.3.gz)

install(FILES ${VTAPA_GENERATED}/vtapa.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)
install(FILES ${VTAPA_GENERATED}/vtapa.bash-completion
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME vtapa COMPONENT tool)
install(FILES ${VTAPA_GENERATED}/libvtapa.3.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man3
    COMPONENT dev)

include(${CMAKE_CURRENT_LIST_DIR}/packaging_files.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/debian.cmake)

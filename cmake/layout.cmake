# SPDX-License-Identifier: Apache-2.0
# Where an installed vtapa puts its files: the GNUInstallDirs paths under the install
# prefix, and the library's own data folder <libdir>/vtapa/, which holds the files the
# library opens by bare name ("sudatcfg.ktd", "intrakey.ktd").
#
# The library finds that folder from the real path of its own file: libvtapa.so in
# <libdir>, or the program that links the library's parts in <bindir>. The two relative
# paths below let a tree installed under any prefix (cmake --install --prefix, a .deb
# unpacked anywhere) find its own folder.
include(GNUInstallDirs)

set(VTAPA_DATA_FOLDER_NAME vtapa)
set(VTAPA_INSTALL_DATADIR "${CMAKE_INSTALL_LIBDIR}/${VTAPA_DATA_FOLDER_NAME}")
set(VTAPA_INSTALL_FULL_DATADIR "${CMAKE_INSTALL_FULL_LIBDIR}/${VTAPA_DATA_FOLDER_NAME}")
file(RELATIVE_PATH VTAPA_DATA_FROM_LIBRARY_FOLDER "${CMAKE_INSTALL_FULL_LIBDIR}"
     "${VTAPA_INSTALL_FULL_DATADIR}")
file(RELATIVE_PATH VTAPA_DATA_FROM_PROGRAM_FOLDER "${CMAKE_INSTALL_FULL_BINDIR}"
     "${VTAPA_INSTALL_FULL_DATADIR}")

set(VTAPA_LAYOUT_DEFINITIONS
    VTAPA_DATA_FROM_LIBRARY_FOLDER="${VTAPA_DATA_FROM_LIBRARY_FOLDER}"
    VTAPA_DATA_FROM_PROGRAM_FOLDER="${VTAPA_DATA_FROM_PROGRAM_FOLDER}"
    VTAPA_INSTALLED_DATA_FOLDER="${VTAPA_INSTALL_FULL_DATADIR}")

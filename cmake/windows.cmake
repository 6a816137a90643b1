# SPDX-License-Identifier: Apache-2.0
# The Windows build: vtapa.dll alone, for 32-bit Windows, from the library's sources on the
# system's own API (src/platform/windows.h); the stand-ins of src/platform/ and the site side
# are not built. Included by the top-level CMakeLists.txt when cross-compiling with
# cmake/mingw-w64-i686.cmake, after the compiler options and OpenSSL.
#
# The runtime is linked statically, so the DLL imports system DLLs only; the exports are the
# twelve of src/exports/vtapa.def, undecorated, with the C calling convention.

add_compile_definitions(WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601 WINVER=0x0601)
add_link_options(-static)

# The library's folders as the top-level CMakeLists.txt lists them, so both builds take the
# same files. In base/ a file X.cpp is built as X_win32.cpp where that exists, and the parts
# the site side alone uses (sockets, processes, the service manager) are left out; platform/
# is the Windows one.
set(VTAPA_WINDOWS_COMPONENTS base settings crypto identity directory wapa p2g update exports)
set(VTAPA_POSIX_ONLY append_file.cpp cores.cpp ipv4_address.cpp listener.cpp open_file_limit.cpp
    privileges.cpp service_manager.cpp)
set(VTAPA_WINDOWS_PLATFORM files_win32.cpp hive_win32.cpp modules_win32.cpp)

file(READ ${CMAKE_SOURCE_DIR}/CMakeLists.txt top_level)
set(VTAPA_LIBRARY_SOURCES "")
foreach(component ${VTAPA_WINDOWS_COMPONENTS})
    if(NOT top_level MATCHES "vtapa_component\\(${component} SOURCES([^A-Z]*)LIBS")
        message(FATAL_ERROR "CMakeLists.txt lists no sources of src/${component}/")
    endif()
    string(REGEX MATCHALL "[a-z0-9_]+\\.cpp" sources "${CMAKE_MATCH_1}")
    foreach(source ${sources})
        if(component STREQUAL "base")
            if(source IN_LIST VTAPA_POSIX_ONLY)
                continue()
            endif()
            string(REPLACE ".cpp" "_win32.cpp" windows_source ${source})
            if(EXISTS ${CMAKE_SOURCE_DIR}/src/base/${windows_source})
                set(source ${windows_source})
            endif()
        endif()
        list(APPEND VTAPA_LIBRARY_SOURCES ${CMAKE_SOURCE_DIR}/src/${component}/${source})
    endforeach()
endforeach()
list(TRANSFORM VTAPA_WINDOWS_PLATFORM PREPEND ${CMAKE_SOURCE_DIR}/src/platform/)
list(APPEND VTAPA_LIBRARY_SOURCES ${VTAPA_WINDOWS_PLATFORM})
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/CMakeLists.txt)

set(VTAPA_SYSTEM_LIBS OpenSSL::Crypto shlwapi shell32 version wininet ws2_32 crypt32 advapi32)

# One static library of all the parts, linked into the DLL and into the tests.
add_library(vtapa_parts STATIC ${VTAPA_LIBRARY_SOURCES})
target_include_directories(vtapa_parts PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/include)
target_compile_definitions(vtapa_parts PRIVATE ${VTAPA_LAYOUT_DEFINITIONS})
target_link_libraries(vtapa_parts PUBLIC ${VTAPA_SYSTEM_LIBS} Threads::Threads)

add_library(vtapa SHARED src/exports/exports.cpp src/exports/dll_main.cpp
    src/exports/vtapa.def src/exports/vtapa.rc)
target_include_directories(vtapa PUBLIC ${CMAKE_SOURCE_DIR}/include)
target_link_libraries(vtapa PRIVATE vtapa_parts)
set_target_properties(vtapa PROPERTIES PREFIX "" IMPORT_PREFIX "" IMPORT_SUFFIX ".lib"
    LINK_DEPENDS ${CMAKE_SOURCE_DIR}/src/exports/vtapa.def)
target_link_options(vtapa PRIVATE -Wl,--no-undefined $<$<CONFIG:Release>:-s>)
# The .def beside the DLL and its import library, for hosts that link against it.
add_custom_command(TARGET vtapa POST_BUILD COMMAND ${CMAKE_COMMAND} -E copy_if_different
    ${CMAKE_SOURCE_DIR}/src/exports/vtapa.def $<TARGET_FILE_DIR:vtapa>/vtapa.def)

# The tests run the Windows programs under Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/tests/windows/wine.sh
    ${CMAKE_BINARY_DIR}/wine-prefix)


# The example host (examples/host.c) as host.exe, linked through the import library.
add_executable(vtapa_example_host examples/host.c)
set_target_properties(vtapa_example_host PROPERTIES OUTPUT_NAME host C_STANDARD 99
    C_EXTENSIONS OFF RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/examples)
target_link_libraries(vtapa_example_host PRIVATE vtapa ws2_32)

# vtapa.exe: the client's subcommands of the tool (generate, update, register, auth, p2g,
# records, version), with its own copy of the exports linked in as on Linux. The tool's
# sources call the thread's last-error value by its Windows name: they see the platform
# header first, and tools/vtapa/win32_host.cpp starts WinSock. nlohmann/json is header-only:
# the system's copy, alone, is on the include path.
set(VTAPA_WINDOWS_TOOL_SOURCES cmd_auth.cpp cmd_generate.cpp cmd_p2g.cpp cmd_records.cpp
    cmd_register.cpp cmd_update.cpp cmd_version.cpp diagnosis.cpp main.cpp manual.cpp report.cpp
    site_exchange_call.cpp win32_host.cpp)
list(TRANSFORM VTAPA_WINDOWS_TOOL_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/tools/vtapa/)
find_path(VTAPA_JSON_INCLUDE nlohmann/json.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH REQUIRED)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/json-include)
file(CREATE_LINK ${VTAPA_JSON_INCLUDE}/nlohmann ${CMAKE_BINARY_DIR}/json-include/nlohmann
    SYMBOLIC)
add_executable(vtapa_tool ${VTAPA_WINDOWS_TOOL_SOURCES} src/exports/exports.cpp)
set_target_properties(vtapa_tool PROPERTIES OUTPUT_NAME vtapa)
target_include_directories(vtapa_tool PRIVATE ${CMAKE_SOURCE_DIR}/tools/vtapa)
target_include_directories(vtapa_tool SYSTEM PRIVATE ${CMAKE_BINARY_DIR}/json-include)
target_compile_options(vtapa_tool PRIVATE -include ${CMAKE_SOURCE_DIR}/src/platform/windows.h)
target_compile_definitions(vtapa_tool PRIVATE VTAPA_TOOL_VERSION="${PROJECT_VERSION}"
    ${VTAPA_LAYOUT_DEFINITIONS})
target_link_libraries(vtapa_tool PRIVATE vtapa_parts)

# The DLL's side of the timing beside the Linux library (scripts/bench-windows.sh).
if(VTAPA_BENCH)
    add_executable(dll_timing bench/windows/dll_timing.cpp)
    target_link_libraries(dll_timing PRIVATE vtapa vtapa_parts ws2_32)
    # Beside vtapa.dll, where Windows looks for it first.
    set_target_properties(dll_timing PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
endif()

# The package for Windows hosts: vtapa-win32-<version>.zip (make windows-zip).
set(VTAPA_WINDOWS_ZIP ${CMAKE_BINARY_DIR}/vtapa-win32-${PROJECT_VERSION}.zip)
set(zip_root ${CMAKE_BINARY_DIR}/zip/vtapa-win32-${PROJECT_VERSION})
add_custom_command(OUTPUT ${VTAPA_WINDOWS_ZIP}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${CMAKE_BINARY_DIR}/zip
    COMMAND ${CMAKE_COMMAND} -E make_directory ${zip_root}/include/vtapa ${zip_root}/examples
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:vtapa> $<TARGET_LINKER_FILE:vtapa>
        $<TARGET_FILE:vtapa_tool>
        ${CMAKE_SOURCE_DIR}/src/exports/vtapa.def ${CMAKE_SOURCE_DIR}/LICENSE
        ${CMAKE_SOURCE_DIR}/packaging/windows/README.txt ${zip_root}/
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/include/vtapa/vtapa.h
        ${CMAKE_SOURCE_DIR}/include/vtapa/codes.h ${zip_root}/include/vtapa/
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/examples/host.c ${zip_root}/examples/
    COMMAND ${CMAKE_COMMAND} -E chdir ${CMAKE_BINARY_DIR}/zip ${CMAKE_COMMAND} -E tar cf
        ${VTAPA_WINDOWS_ZIP} --format=zip vtapa-win32-${PROJECT_VERSION}
    DEPENDS vtapa vtapa_tool ${CMAKE_SOURCE_DIR}/src/exports/vtapa.def ${CMAKE_SOURCE_DIR}/LICENSE
        ${CMAKE_SOURCE_DIR}/packaging/windows/README.txt ${CMAKE_SOURCE_DIR}/include/vtapa/vtapa.h
        ${CMAKE_SOURCE_DIR}/include/vtapa/codes.h ${CMAKE_SOURCE_DIR}/examples/host.c
    COMMENT "vtapa-win32-${PROJECT_VERSION}.zip")
add_custom_target(windows_zip ALL DEPENDS ${VTAPA_WINDOWS_ZIP})

# The per-user installer, from the package's files, with NSIS (packaging/windows/vtapa.nsi).
find_program(VTAPA_MAKENSIS makensis)
if(VTAPA_MAKENSIS)
    set(VTAPA_WINDOWS_SETUP ${CMAKE_BINARY_DIR}/vtapa-win32-${PROJECT_VERSION}-setup.exe)
    add_custom_command(OUTPUT ${VTAPA_WINDOWS_SETUP}
        COMMAND ${VTAPA_MAKENSIS} -V2 -DSOURCE=${zip_root} -DVERSION=${PROJECT_VERSION}
            -DOUTFILE=${VTAPA_WINDOWS_SETUP} ${CMAKE_SOURCE_DIR}/packaging/windows/vtapa.nsi
        DEPENDS ${VTAPA_WINDOWS_ZIP} ${CMAKE_SOURCE_DIR}/packaging/windows/vtapa.nsi
        COMMENT "vtapa-win32-${PROJECT_VERSION}-setup.exe")
    add_custom_target(windows_setup ALL DEPENDS ${VTAPA_WINDOWS_SETUP})
    # The zip's rule is built by windows_zip first: run by both targets at once, one rule's
    # clean start would remove the other's folder.
    add_dependencies(windows_setup windows_zip)
endif()

if(VTAPA_TESTS)
    enable_testing()
    add_subdirectory(tests/windows)
endif()

// SPDX-License-Identifier: Apache-2.0
// Where the browsers find the manifest of this native-messaging host, and this program for
// the manifest to name. On Linux each browser reads the manifests of a folder of its own; on
// Windows the manifest lies in the user's data folder and a per-user registry key of each
// browser names it:
//
//   HKCU\Software\Chromium\NativeMessagingHosts\<host name>        (default value: the
//   HKCU\Software\Google\Chrome\NativeMessagingHosts\<host name>    manifest's full path)
//   HKCU\Software\Mozilla\NativeMessagingHosts\<host name>
#pragma once

#include <string>

#include "browser_manifest.h"

namespace vtapa::tool {

// Why this system has no manifests of scope s or in a Chromium profile folder
// (user_data_dir), or "" when it has.
std::string unsupported_place(Scope s, const std::string& user_data_dir);

// The folder the browser reads host manifests from. A Chromium or Chrome profile folder
// (--user-data-dir) has its own, inside it. Empty when the user's home is unknown.
std::string manifest_folder(Browser b, Scope s, const std::string& user_data_dir = "");
// The manifest's full path in that folder.
std::string manifest_path(Browser b, Scope s, const std::string& user_data_dir = "");

// Makes the browser find the manifest written at path: on Windows the browser's key names
// it; elsewhere the folder alone does. False when that cannot be done.
bool register_manifest(Browser b, const std::string& path);
// Whether the browser finds the manifest at path that way.
bool manifest_registered(Browser b, const std::string& path);
// Undoes register_manifest once the manifest at path is removed: the browser's key goes
// when it names path, and the folders the manifest leaves empty go. False when a key that
// names path stays.
bool forget_manifest(Browser b, const std::string& path);

// The absolute path of this program, which the manifest names; empty when unknown.
std::string own_program_path();
// Whether the program a manifest names is there for the browser to start.
bool program_startable(const std::string& path);

// How this program is installed for good, for the warning about a build folder's.
const char* how_to_install();

// The places, for `vtapa browser --help`.
const char* manifest_places_help();

}  // namespace vtapa::tool

// SPDX-License-Identifier: Apache-2.0
// Signing a published update set, for vtapa pack sign and for the packing commands that
// sign the folder they wrote into (--sign KEY, or the "updatesignkey" setting).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vtapa::tool {

// The registry value (REG_SZ) naming the signing key that pack and pack check-table sign
// with when no --sign is given.
inline constexpr const char* kSignKeySetting = "updatesignkey";

// Takes "--sign KEY" out of args: the key named, or else the setting's; nullopt for none.
// false (usage error printed for command) when --sign has no file.
bool take_sign_option(std::vector<std::string>& args, const char* command,
                      std::optional<std::string>& key, bool& explicit_key);

// Whether out_path names a file the update servers publish, so that signing applies.
bool published_name(const std::string& out_path);

// Signs the folder of out_path with the key; prints what it signed to standard error. The
// command's exit status: kOk, or kFailed with the reason printed.
int sign_folder_of(const std::string& out_path, const std::string& key_path, const char* command);

}  // namespace vtapa::tool

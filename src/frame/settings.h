// The library's registry key, its data folder, and the settings shared with the servers and
// the data-file producer.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/win32.h"

namespace vtapa {

inline constexpr const char* kSettingsKey = "Software\\Kestrelmont\\Vantorell";
inline constexpr const char* kDataSubfolder = "Kestrelmont\\Vantorell\\";

// Opens (creating when missing) HKEY_CURRENT_USER\Software\Kestrelmont\Vantorell with the
// given access; the status of RegCreateKeyExA (0 on success).
LONG open_settings_key(REGSAM access, HKEY* key);

// The 16-byte store mask from "cache": 1 when it was read as REG_BINARY, else 0. A value
// shorter than 16 bytes fills only the first bytes of mask.
int read_store_mask(std::uint8_t mask[16]);

// The per-user application-data folder (CSIDL_APPDATA | CSIDL_FLAG_CREATE); nullopt when
// the system does not give one.
std::optional<std::string> app_data_folder();

// The data folder "<APPDATA>/Kestrelmont/Vantorell/", with its trailing separator, and the
// path of one of its files; nullopt when the application-data folder is unavailable.
std::optional<std::string> data_folder();
std::optional<std::string> data_file(const char* name);

// Creates "<APPDATA>/Kestrelmont/" and ".../Vantorell/" (existing folders are fine) and
// gives the data folder; nullopt when the application-data folder is unavailable.
std::optional<std::string> create_data_folder();

// The folder of the library's own file, with a trailing separator.
std::string library_folder();

// The three fixed values shared with the servers and the producer of the data files. Each
// is read from the library's key at every use; a missing value, or one of another type or
// length, gives the compiled default. Never printed by the library.
using MessageMask = std::array<std::uint8_t, 16>;
using DataFileKey = std::array<std::uint8_t, 56>;
MessageMask setting_message_mask();       // "msgmask", REG_BINARY, 16 bytes
DataFileKey setting_data_file_key();      // "datakey", REG_BINARY, 56 bytes
std::string setting_intranet_key_text();  // "intrakeytext", REG_SZ, 11 characters

// The compiled defaults.
const MessageMask& default_message_mask();
const DataFileKey& default_data_file_key();
const char* default_intranet_key_text();

}  // namespace vtapa

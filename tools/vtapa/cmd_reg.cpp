// SPDX-License-Identifier: Apache-2.0
// vtapa reg: list, read, set and delete the values of the library's registry key.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/number_text.h"
#include "cmd_pack_sign.h"
#include "command.h"
#include "diagnosis.h"
#include "platform/hive.h"
#include "platform/win32.h"
#include "settings/built_in_values.h"
#include "settings/registry_values.h"
#include "update/verified_updates.h"

namespace vtapa::tool {
namespace {

// Lists, reads, sets and deletes values of the library's settings key, one action per run. run_reg
// picks the action, and each action opens its own SettingsKey with the access it needs, tests
// status() before using the handle, and reports registry errors through describe. run_set stores
// the value whatever its name, then compares it with the settings() table, so one the library
// would not read draws a note on standard error and not a failure.
constexpr const char* kName = "reg";
// Largest data of one value, 1048576 bytes. It sizes the buffer in print_values and bounds what
// run_set accepts, so a value stored by this command fits when it is listed.
constexpr std::size_t kMaxData = 1u << 20;

const char kHelp[] =
    "usage: vtapa reg list\n"
    "       vtapa reg get NAME\n"
    "       vtapa reg set NAME dword N        N decimal or 0x-hexadecimal, 32 bits\n"
    "       vtapa reg set NAME hex 0A1B2C...  bytes as pairs of hex digits\n"
    "       vtapa reg set NAME string TEXT\n"
    "       vtapa reg delete NAME\n\n"
    "Edits the values of HKEY_CURRENT_USER\\Software\\Kestrelmont\\Vantorell in the hive file\n"
    "($VTAPA_HKCU, else $XDG_CONFIG_HOME/vtapa/hkcu.reg, else ~/.config/vtapa/hkcu.reg).\n"
    "list and get print values in REGEDIT4 notation, for example \"flags\"=dword:00002141.\n"
    "set stores any name, type and value, and notes on standard error when the library\n"
    "reads no value of that name, or would not read this one: \"cache\" (hex, 16 bytes),\n"
    "\"flags\" and \"flags_m\" (dword), \"msgmask\" (hex, 16 bytes), \"datakey\" (hex,\n"
    "56 bytes), \"intrakeytext\" (string, 11 characters), \"staledays\" (dword), and the\n"
    "tool's \"updatesignkey\" (string).\n\n"
    "Exit status: 0 success, 1 failure (for example a missing value), 2 usage error.\n";

// Owns the key handle for one action and closes it on every way out. It cannot be copied, since
// two owners would close the same handle. A failed open shows only in status().
class SettingsKey {
  public:
    explicit SettingsKey(REGSAM access) : status_(open_settings_key(access, &key_)) {}
    ~SettingsKey() {
        if (key_) RegCloseKey(key_);
    }
    SettingsKey(const SettingsKey&) = delete;
    SettingsKey& operator=(const SettingsKey&) = delete;
    HKEY get() const { return key_; }
    LONG status() const { return status_; }

  private:
    // Must stay declared before status_: members are initialised in this order, and status_'s
    // initialiser fills key_ through its address. The other way round, the nullptr would overwrite
    // the opened handle.
    HKEY key_ = nullptr;
    LONG status_;
};

std::string describe(LONG status) {
    std::string hive = hive::hive_path();
    switch (status) {
        case ERROR_BADDB:
            return "the hive " + hive + " could not be read in full; it was left unchanged";
        case ERROR_PATH_NOT_FOUND:
            // An empty path means that no place for the hive file could be worked out; otherwise
            // the place is known but its folder is not there.
            return hive.empty() ? "no hive file: set VTAPA_HKCU or HOME"
                                : "the hive's folder for " + hive + " is missing";
        case ERROR_ACCESS_DENIED:
            return "access to the hive " + hive + " was denied";
        case ERROR_DISK_FULL:
            return "the hive " + hive + " would grow too large";
        case ERROR_INVALID_PARAMETER:
            return "the registry refused the name or the data";
        default:
            return "registry error " + std::to_string(status) + " on the hive " + hive;
    }
}

int registry_failure(LONG status) {
    return failure(kName, describe(status));
}

std::string quoted(const std::string& name) {
    return "\"" + name + "\"";
}

void print_value(const std::string& name, DWORD type, const BYTE* data, DWORD size) {
    hive::Value v{name, type, std::vector<std::uint8_t>(data, data + size)};
    std::fputs(hive::format_value(v, "\n").c_str(), stdout);
}

// Prints every value, or only the one named (in the case it is stored in).
int print_values(const std::string* only) {
    SettingsKey key(KEY_READ);
    if (key.status() != ERROR_SUCCESS) return registry_failure(key.status());
    // Damage is only noted, on standard error, and the values that can still be enumerated are
    // printed after it.
    if (std::string damaged = hive_problem(); !damaged.empty())
        std::fprintf(stderr, "vtapa %s: note: %s\n", kName, damaged.c_str());
    std::vector<char> name(16384);
    std::vector<BYTE> data(kMaxData);
    for (DWORD index = 0;; ++index) {
        // RegEnumValueA overwrites both sizes with the lengths it found, so they are set afresh
        // each round. Otherwise one short value would shrink the room offered to the next.
        DWORD name_size = static_cast<DWORD>(name.size());
        DWORD data_size = static_cast<DWORD>(data.size());
        DWORD type = 0;
        LONG status = RegEnumValueA(key.get(), index, name.data(), &name_size, nullptr, &type,
                                    data.data(), &data_size);
        if (status == ERROR_NO_MORE_ITEMS) break;
        if (status != ERROR_SUCCESS) return registry_failure(status);
        // The length that comes back does not count the terminating NUL, so the string holds the
        // name alone.
        std::string stored(name.data(), name_size);
        if (only && !hive::same_name(stored, *only)) continue;
        print_value(stored, type, data.data(), data_size);
        // A key holds a name only once, so the search can stop here.
        if (only) return kOk;
    }
    if (only)
        return failure(kName,
                       "no value " + quoted(*only) + " under HKEY_CURRENT_USER\\" + kSettingsKey);
    return kOk;
}

// The values the library reads under its key, and the one form in which it reads each.
// A string setting of any length.
constexpr std::size_t kAnyLength = 0;

struct Setting {
    const char* name;
    DWORD type;
    std::size_t size;  // bytes of data; characters for a string, or kAnyLength
    const char* what;
    bool built_in;  // a value it does not read gives the compiled one
};

const std::vector<Setting>& settings() {
    static const std::vector<Setting> all = {
        {"cache", REG_BINARY, 16, "the store mask", false},
        {"flags", REG_DWORD, 4, "the client flags", false},
        {"flags_m", REG_DWORD, 4, "bit 0: the proxy path on a LAN", false},
        {"msgmask", REG_BINARY, sizeof(MessageMask), "the message mask", true},
        {"datakey", REG_BINARY, sizeof(DataFileKey), "the data-file key", true},
        {"intrakeytext", REG_SZ, std::strlen(default_intranet_key_text()),
         "the text behind the intranet file key", true},
        {kStaleDaysSetting, REG_DWORD, 4, "the days after which verified updates are stale", false},
        {kSignKeySetting, REG_SZ, kAnyLength, "the key vtapa pack signs update sets with", false},
    };
    return all;
}

std::string form_of(const Setting& s) {
    switch (s.type) {
        case REG_DWORD:
            return "a dword";
        case REG_SZ:
            if (s.size == kAnyLength) return "a string";
            return "a string of " + std::to_string(s.size) + " characters";
        default:
            return "hex of " + std::to_string(s.size) + " bytes";
    }
}

// What the library makes of the value when it would not simply read it; empty when it
// would.
std::string reading_note(const std::string& name, DWORD type, std::size_t size) {
    const Setting* known = nullptr;
    for (const Setting& s : settings())
        if (hive::same_name(s.name, name)) known = &s;
    if (!known) {
        std::string names;
        for (const Setting& s : settings()) names += (names.empty() ? "" : ", ") + quoted(s.name);
        return "the library reads no value named " + quoted(name) + " (it reads " + names + ")";
    }
    // A string's size counts its terminating NUL.
    const std::size_t length = type == REG_SZ && size > 0 ? size - 1 : size;
    const bool any_length = type == REG_SZ && known->size == kAnyLength;
    if (type == known->type && (length == known->size || any_length)) return {};
    const std::string reads = "the library reads " + quoted(known->name) + " (" + known->what +
                              ") only as " + form_of(*known) + ": ";
    // The store mask is read into its 16 bytes, however few the value holds.
    if (type == known->type && type == REG_BINARY && !known->built_in && length < known->size)
        return reads + "a value of " + std::to_string(length) +
               " bytes fills only the first of them, so the private key will not open";
    return reads + "this value is stored but not read" +
           (known->built_in ? ", and the built-in one applies" : "");
}

// Leaves out alone when it returns false. The cap makes the cast to 32 bits exact.
bool parse_dword(const std::string& text, DWORD& out) {
    auto v = read_number(text, Digits::kDecimalOr0xHex, 0xFFFFFFFFu);
    if (!v) return false;
    out = static_cast<DWORD>(*v);
    return true;
}

bool parse_hex(const std::string& text, std::vector<BYTE>& out) {
    // An odd digit would leave half a byte. The limit is on bytes, hence the halved length. An
    // empty text passes and gives a value without data.
    if (text.size() % 2 != 0 || text.size() / 2 > kMaxData) return false;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        auto byte = read_number(std::string_view(text).substr(i, 2), Digits::kHex);
        // out may already hold the bytes before the bad pair; run_set drops them by returning.
        if (!byte) return false;
        out.push_back(static_cast<BYTE>(*byte));
    }
    return true;
}

int run_set(const std::vector<std::string>& args) {
    // args still begins with the action, so "set flags dword 0x2141" counts as four words.
    if (args.size() != 4) return usage_error(kName, "set takes NAME, a type and a value");
    const std::string& name = args[1];
    const std::string& kind = args[2];
    const std::string& text = args[3];
    DWORD type = 0;
    std::vector<BYTE> data;
    if (kind == "dword") {
        DWORD v = 0;
        if (!parse_dword(text, v))
            return usage_error(kName, "\"" + text + "\" is no 32-bit number (decimal or 0x-hex)");
        type = REG_DWORD;
        // Lowest byte first, whatever the machine's own order: 0x00002141 is stored as 41 21 00
        // 00.
        data = {BYTE(v), BYTE(v >> 8), BYTE(v >> 16), BYTE(v >> 24)};
    } else if (kind == "hex") {
        if (!parse_hex(text, data))
            return usage_error(kName, "\"" + text + "\" is no even run of hex digits");
        type = REG_BINARY;
    } else if (kind == "string") {
        // Leaves room for the NUL added below: 1048575 characters and the NUL just reach the
        // limit.
        if (text.size() >= kMaxData) return usage_error(kName, "the text is too long");
        type = REG_SZ;
        data.assign(text.begin(), text.end());
        // REG_SZ data includes its terminating NUL, which reading_note takes off again before
        // comparing lengths.
        data.push_back(0);
    } else {
        return usage_error(kName, "unknown type \"" + kind + "\" (dword, hex or string)");
    }
    // Opened only once the value is parsed, so a usage error does not touch the hive.
    SettingsKey key(KEY_READ | KEY_WRITE);
    if (key.status() != ERROR_SUCCESS) return registry_failure(key.status());
    LONG status = RegSetValueExA(key.get(), name.c_str(), 0, type, data.data(),
                                 static_cast<DWORD>(data.size()));
    if (status != ERROR_SUCCESS) return registry_failure(status);
    // The value is already stored at this point, so the note does not change the exit status.
    if (std::string note = reading_note(name, type, data.size()); !note.empty())
        std::fprintf(stderr, "vtapa %s: note: %s\n", kName, note.c_str());
    return kOk;
}

int run_delete(const std::string& name) {
    SettingsKey key(KEY_WRITE);
    if (key.status() != ERROR_SUCCESS) return registry_failure(key.status());
    LONG status = RegDeleteValueA(key.get(), name.c_str());
    // A missing value gets a message with its name, where describe would give only an error
    // number.
    if (status == ERROR_FILE_NOT_FOUND)
        return failure(kName,
                       "no value " + quoted(name) + " under HKEY_CURRENT_USER\\" + kSettingsKey);
    if (status != ERROR_SUCCESS) return registry_failure(status);
    return kOk;
}

int run_reg(const std::vector<std::string>& args) {
    if (args.empty()) return usage_error(kName, "missing action (list, get, set or delete)");
    const std::string& action = args[0];
    if (action == "list") {
        if (args.size() != 1) return usage_error(kName, "list takes no arguments");
        return print_values(nullptr);
    }
    if (action == "get") {
        if (args.size() != 2) return usage_error(kName, "get takes one NAME");
        // A pointer to the name selects one value; the nullptr passed for "list" selects them all.
        return print_values(&args[1]);
    }
    if (action == "set") return run_set(args);
    if (action == "delete") {
        if (args.size() != 2) return usage_error(kName, "delete takes one NAME");
        return run_delete(args[1]);
    }
    return usage_error(kName, "unknown action \"" + action + "\"");
}

const Command reg_command{kName, "list, read, set and delete the library's registry values", kHelp,
                          run_reg};

}  // namespace
}  // namespace vtapa::tool

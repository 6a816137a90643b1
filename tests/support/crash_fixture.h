// SPDX-License-Identifier: Apache-2.0
// What the crash and full-disk tests share: update servers and the generations of files
// they offer, and the checks that every file of the data folder and the hive is whole,
// which is all a reader can rely on after a process died or a disk filled mid-write.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "crypto/key_blob.h"
#include "crypto/md5.h"
#include "platform/hive.h"
#include "platform/win32.h"
#include "settings/data_folder.h"
#include "settings/registry_values.h"
#include "test_support.h"
#include "tool_process.h"
#include "update/server_list.h"
#include "wapa/client_key.h"
#include "wapa/site_records.h"

namespace vtapa::test {

// The first record of every site list a generation writes.
inline constexpr const char* kDefaultSiteId = "{5E0A93D2-6B17-4C8F-A2D4-0F9E31B7C650}";

// ---------------------------------------------------------------------------------------
// The update servers.

// `vtapa site web` serving root on address, port 80; stopped with SIGTERM when it goes.
class WebServerProcess {
  public:
    WebServerProcess(const std::string& root, const std::string& address) {
        process_.start({VTAPA_TOOL_FILE, "site", "web", "--root", root, "--address", address},
                       root + ".log");
        if (!process_.wait_for_log("serving", 500))
            ADD_FAILURE() << "the web server on " << address << " did not start: " << log_text();
    }

    std::string log_text() const { return process_.log_text(); }

  private:
    ToolProcess process_;
};

// The four data files an update installs, by their names in the data folder.
inline constexpr const char* kInstalledFiles[] = {"sudatpuk.ktd", "ktco.ktd", "sudatp2g.ktd",
                                                  "sudatp2gb.ktd"};
// The version record that covers each of them.
inline int kind_of(std::string_view installed) {
    if (installed == "sudatpuk.ktd") return 0;
    if (installed == "ktco.ktd") return 1;
    return 2;
}
inline constexpr const char* kRecordNames[] = {"kt.ini", "ktco.ini", "ktp2g.ini"};

// Generation gen of a data file: a first line naming it, then filler whose bytes and
// length change with the generation, so a mix of two generations or a cut file never
// passes for one. The files differ in size (from one page to several, so a copy is written
// in pieces), and a later generation is larger, so a disk that holds one install may not
// hold the next.
inline std::string update_content(unsigned gen, std::string_view installed) {
    std::string text = "gen " + std::to_string(gen) + " " + std::string(installed) + "\n";
    const std::size_t base = installed == "sudatpuk.ktd"   ? 1500
                             : installed == "ktco.ktd"     ? 30000
                             : installed == "sudatp2g.ktd" ? 6000
                                                           : 9000;
    const std::size_t size = base + (gen % 5) * 1500 + installed.size();
    std::uint32_t x = gen * 2654435761u + static_cast<std::uint32_t>(installed.size());
    while (text.size() < size) {
        x = x * 1103515245u + 12345u;
        text.push_back(static_cast<char>('a' + (x >> 16) % 26));
    }
    return text;
}

// The generation whose content the file holds exactly; nullopt for anything else.
inline std::optional<unsigned> generation_of(const std::vector<std::uint8_t>& bytes,
                                             std::string_view installed) {
    std::string text(bytes.begin(), bytes.end());
    unsigned gen = 0;
    if (std::sscanf(text.c_str(), "gen %9u ", &gen) != 1) return std::nullopt;
    if (text != update_content(gen, installed)) return std::nullopt;
    return gen;
}

// Puts generation gen on a server: three version files saying gen, and the data files.
inline void publish_update(const std::string& root, unsigned gen) {
    const std::string dir = root + "/serverlist/";
    std::filesystem::create_directories(dir);
    char version[32];
    std::snprintf(version, sizeof version, "version_%X\r\n", gen);
    for (const char* name : {"sudatlst.ktd", "ktco.ver", "sudatp2g.ver"})
        write_text(dir + name, version);
    for (const char* installed : kInstalledFiles) {
        const std::string remote =
            std::string_view(installed) == "sudatpuk.ktd" ? "sudatpuk.v02" : installed;
        write_text(dir + remote, update_content(gen, installed));
    }
}

// "sudatcfg.ktd" in the library's folder, naming the two servers.
inline void write_update_server_list(const std::string& library_folder, const std::string& primary,
                                     const std::string& secondary) {
    write_all(library_folder + "/" + kServerListFile,
              make_server_list("ab cd\n" + primary + "\n" + secondary + "\n"));
}

// What the update left in the data folder: the generation of each installed file (0 when
// missing) and each version record's value (0 when missing).
struct UpdateState {
    std::map<std::string, unsigned> files;
    unsigned records[3] = {0, 0, 0};
};

// Reads the state, failing when a file or record is not whole.
inline ::testing::AssertionResult read_update_state(const std::string& data_folder,
                                                    UpdateState& state) {
    for (const char* name : kInstalledFiles) {
        const std::string path = data_folder + name;
        if (!file_exists(path)) {
            state.files[name] = 0;
            continue;
        }
        auto gen = generation_of(read_all(path), name);
        if (!gen) return ::testing::AssertionFailure() << name << " is not one whole generation";
        state.files[name] = *gen;
    }
    for (int kind = 0; kind < 3; ++kind) {
        const std::string path = data_folder + kRecordNames[kind];
        if (!file_exists(path)) {
            state.records[kind] = 0;
            continue;
        }
        auto b = read_all(path);
        if (b.size() != 4)
            return ::testing::AssertionFailure()
                   << kRecordNames[kind] << " holds " << b.size() << " bytes";
        state.records[kind] = b[0] | b[1] << 8 | b[2] << 16 | static_cast<unsigned>(b[3]) << 24;
    }
    // A record changes only after the files it covers were installed.
    for (const char* name : kInstalledFiles)
        if (state.files[name] < state.records[kind_of(name)])
            return ::testing::AssertionFailure()
                   << kRecordNames[kind_of(name)] << " says " << state.records[kind_of(name)]
                   << " but " << name << " is of generation " << state.files[name];
    return ::testing::AssertionSuccess();
}

// ---------------------------------------------------------------------------------------
// Files that must be whole.

// The hive parses as REGEDIT4 through the registry's own reader, completely.
inline ::testing::AssertionResult hive_is_whole(const std::string& path) {
    if (!file_exists(path)) return ::testing::AssertionFailure() << "no hive at " << path;
    auto bytes = read_all(path);
    std::string text(bytes.begin(), bytes.end());
    if (text.rfind("REGEDIT4", 0) != 0)
        return ::testing::AssertionFailure() << "the hive does not start with REGEDIT4";
    if (!hive::parse(text).complete)
        return ::testing::AssertionFailure() << "the hive does not parse:\n" << text;
    return ::testing::AssertionSuccess();
}

// "md5.ktd": entries of 32 bytes, at least one.
inline ::testing::AssertionResult checksum_list_is_whole(const std::string& data_folder) {
    const std::string path = data_folder + "md5.ktd";
    if (!file_exists(path)) return ::testing::AssertionFailure() << "md5.ktd is missing";
    const std::size_t n = read_all(path).size();
    if (n == 0 || n % 32 != 0)
        return ::testing::AssertionFailure() << "md5.ktd holds " << n << " bytes";
    return ::testing::AssertionSuccess();
}

// The store mask as the registry holds it: nullopt when "cache" is absent.
inline ::testing::AssertionResult read_cache(std::optional<std::vector<std::uint8_t>>& out) {
    out.reset();
    HKEY key = nullptr;
    if (open_settings_key(KEY_READ, &key) != ERROR_SUCCESS)
        return ::testing::AssertionFailure() << "the settings key does not open";
    std::vector<std::uint8_t> data(64);
    DWORD type = 0;
    DWORD size = static_cast<DWORD>(data.size());
    LONG status = RegQueryValueExA(key, "cache", nullptr, &type, data.data(), &size);
    RegCloseKey(key);
    if (status == ERROR_FILE_NOT_FOUND) return ::testing::AssertionSuccess();
    if (status != ERROR_SUCCESS || type != REG_BINARY || size != 16)
        return ::testing::AssertionFailure() << "\"cache\" reads with status " << status
                                             << ", type " << type << ", size " << size;
    data.resize(size);
    out = data;
    return ::testing::AssertionSuccess();
}

// The identity of the data folder is whole: each of its files is a whole file, and either
// the store mask is present and the key files, site list and checksum list belong together
// (complete is set), or the mask is absent, the state key generation leaves when it was
// stopped while replacing the old identity by the new one, and in which nothing uses the key
// files.
inline ::testing::AssertionResult identity_is_whole(const std::string& data_folder,
                                                    bool& complete) {
    complete = false;
    std::optional<std::vector<std::uint8_t>> cache;
    if (auto r = read_cache(cache); !r) return r;
    RsaKeyPtr public_half;
    if (decode_public_blob(read_all(data_folder + "edatpuk.ktd"), public_half) != 1)
        return ::testing::AssertionFailure() << "edatpuk.ktd does not decode";
    const std::size_t private_size = read_all(data_folder + "edatprk.ktd").size();
    if (private_size == 0 || private_size >= 4095)
        return ::testing::AssertionFailure() << "edatprk.ktd holds " << private_size << " bytes";
    // The site list is an envelope of whole 256-byte blocks.
    const std::size_t list_size = read_all(data_folder + "vt_local.ktd").size();
    if (list_size == 0 || list_size % 256 != 0)
        return ::testing::AssertionFailure() << "vt_local.ktd holds " << list_size << " bytes";
    if (auto r = checksum_list_is_whole(data_folder); !r) return r;
    if (!cache) return ::testing::AssertionSuccess();

    ClientKey client;
    const ClientKeyStatus status =
        load_client_key(data_folder, ClientKeyUse::kRemoveRecord, client);
    if (status != ClientKeyStatus::kOk)
        return ::testing::AssertionFailure()
               << "the store mask is set but the key does not load (status "
               << static_cast<int>(status) << ")";
    SiteList list;
    if (load_site_list(list, *client.key) != 1 || list[0].site_id != kDefaultSiteId)
        return ::testing::AssertionFailure() << "the site list does not open with the key";
    // The checksum list records these key files, not those of another identity.
    const auto checksums = read_all(data_folder + "md5.ktd");
    for (const char* name : {"edatpuk.ktd", "edatprk.ktd"}) {
        const Md5Digest name_digest = md5_bytes(as_bytes(name));
        const Md5Digest content = md5_bytes(read_all(data_folder + name));
        bool recorded = false;
        for (std::size_t at = 0; at + 32 <= checksums.size() && !recorded; at += 32)
            recorded = std::equal(name_digest.begin(), name_digest.end(), &checksums[at]) &&
                       std::equal(content.begin(), content.end(), &checksums[at + 16]);
        if (!recorded)
            return ::testing::AssertionFailure()
                   << "md5.ktd does not hold the digest of " << name << " as it is";
    }
    complete = true;
    return ::testing::AssertionSuccess();
}

// Names of temporary files a replaced file is written through, left behind when the
// writer died before renaming them.
inline std::vector<std::string> temporary_files(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
        const std::string name = e.path().filename();
        if (name.find(".tmp") != std::string::npos || name.rfind(".copy.", 0) == 0)
            names.push_back(name);
    }
    return names;
}

}  // namespace vtapa::test

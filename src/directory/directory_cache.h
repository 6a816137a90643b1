// SPDX-License-Identifier: Apache-2.0
// A process-wide cache of the decoded directory files, for a host that asks about every page
// a person opens: it answers "this site takes part in nothing" without reading, decoding or
// resolving anything, and gives the same answers as the uncached lookups of
// server_directory.h; of the P2G site list (p2g_site_list.h) it keeps the listed hosts, to
// rule out the hosts no page check can be for.
//
// An entry is used only while its file is the one that was read: the same device, inode,
// size, modification and change time, decoded with the same keys (compared by digest, so
// no key is kept). A file changed within the last `settle` is never taken from the cache,
// since two writes inside one tick of the file system's clock leave the same times behind.
// What the cache holds is the decoded text of public files (directories, the P2G site list)
// and the intranet key; no key of this client, no site record and no secret.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "directory/server_directory.h"

namespace vtapa {

// How long after its last change a file is trusted from the cache.
inline constexpr std::chrono::milliseconds kDirectoryCacheSettle{2000};

class DirectoryCache {
  public:
    explicit DirectoryCache(std::chrono::milliseconds settle = kDirectoryCacheSettle);
    ~DirectoryCache();
    DirectoryCache(const DirectoryCache&) = delete;
    DirectoryCache& operator=(const DirectoryCache&) = delete;

    // The one cache of the process.
    static DirectoryCache& process();

    // The contracts of public_directory_lookup and intranet_directory_lookup.
    int public_lookup(const char* host, WalkMode mode, char* key_text, char* site_id,
                      char* site_info, const char* address_text);
    int intranet_lookup(const char* host, WalkMode mode, char* key_text, char* site_id,
                        char* site_info, const char* address_text);

    // False when no lookup of host in the public or the intranet directory can match,
    // whatever address the host has: host is no token of either, and not a dotted address
    // (the only hosts looked up by address). Needs no name service.
    bool may_list_host(std::string_view host);
    // True when a record of the public or the intranet directory lists host among its names
    // (its ranges not tested): the site takes part, wherever the name leads. site_id (1024
    // bytes) and site_info (4096), which may be null, receive that site's tokens 1 and 3.
    bool names_host(const char* host, char* site_id, char* site_info);
    // False when no page of host can be on the P2G site list: no listed URL has this host
    // (in any ASCII letter case).
    bool p2g_may_list_host(std::string_view host);

    // How many times a file was read and decoded since the cache was made.
    std::size_t reads() const;

    struct Content;  // one decoded file

  private:
    struct Entry;
    enum class Kind;
    // What the files are decoded with, as digests: the data-file keys (message mask and
    // data-file key) and the text behind the intranet file key.
    struct SettingsDigests;
    SettingsDigests settings_digests();
    std::shared_ptr<const Content> get(const std::string& path, Kind kind,
                                       const SettingsDigests& settings);
    std::shared_ptr<const Content> intranet_directory(const SettingsDigests& settings);

    std::chrono::milliseconds settle_;
    // Where the intranet key file is: the library's own folder, which cannot change while the
    // library is loaded (finding it reads the process's memory map).
    std::string intranet_key_path_;
    std::once_flag intranet_key_path_found_;
    mutable std::mutex mutex_;
    std::map<std::string, std::unique_ptr<Entry>> entries_;
    // The settings' digests while the hive file keeps the stamp they were read at.
    std::unique_ptr<Entry> settings_;
    std::size_t reads_ = 0;
};

}  // namespace vtapa

// SPDX-License-Identifier: Apache-2.0
#include "directory/directory_cache.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "base/ascii_text.h"
#include "base/bytes.h"
#include "base/file_layer.h"
#include "base/file_stamp.h"
#include "base/wiped.h"
#include "crypto/md5.h"
#include "directory/data_file.h"
#include "directory/intranet_key.h"
#include "directory/server_directory.h"
#include "directory/url.h"
#include "platform/hive.h"
#include "platform/winsock.h"
#include "settings/built_in_values.h"
#include "settings/data_folder.h"
#include "settings/registry_values.h"

namespace vtapa {

enum class DirectoryCache::Kind {
    kPublicDirectory,    // masked or encrypted; every token kept in a set
    kIntranetDirectory,  // encrypted; every token kept in a set
    kP2gSiteList,        // masked or encrypted; the host of every token kept in a set
    kIntranetKey,        // the 4-byte key
};

struct DirectoryCache::Content {
    bool usable = false;                          // the file decoded
    std::string text;                             // the decoded text
    std::unordered_set<std::string_view> tokens;  // into text
    std::unordered_set<std::string> hosts;        // lowercase
    IntranetKey key{};

    Content() = default;
    Content(const Content&) = delete;
    Content& operator=(const Content&) = delete;
    ~Content() { wipe_text(text); }
};

namespace {

constexpr const char* kPublicDirectoryName = "sudatpuk.ktd";
constexpr const char* kP2gSiteListName = "sudatp2g.ktd";
// Hosts of listed URLs are compared through site prefixes of at most this many characters;
// a longer host is never ruled out.
constexpr std::size_t kComparedHostLength = 2000;
// The host of a listed URL is taken with this limit, as the P2G lookups take it.
constexpr std::size_t kListedHostLimit = 4096;

enum class StampedRead {
    kFailed,   // the file layer refused the file, or it could not be read
    kRead,     // bytes are the file of stamp
    kChanged,  // bytes were read while the file changed: they belong to no one stamp
};

// At most limit bytes of the regular file at path, through the file layer, with the stamp
// the file had before and after the read.
StampedRead read_stamped(const std::string& path, std::size_t limit, Links links, WipedBytes& bytes,
                         FileStamp& stamp) {
    const auto before = file_stamp(path);
    if (!before) return StampedRead::kFailed;
    auto read = read_regular_file(path, limit, links);
    if (!read) return StampedRead::kFailed;
    bytes = WipedBytes(std::move(*read));
    const auto after = file_stamp(path);
    if (!after) return StampedRead::kChanged;
    stamp = *after;
    return *before == stamp ? StampedRead::kRead : StampedRead::kChanged;
}

// The digest the keys of a decoded file are recognised by.
Md5Digest keys_digest(const DataFileKeys& keys) {
    Wiped<std::array<std::uint8_t, sizeof keys.mask + sizeof keys.key>> both;
    std::memcpy(both.value.data(), keys.mask.data(), keys.mask.size());
    std::memcpy(both.value.data() + keys.mask.size(), keys.key.data(), keys.key.size());
    return md5_bytes(both.value);
}

Md5Digest text_digest(std::string text) {
    Md5Digest d = md5_bytes(as_bytes(std::string_view(text)));
    wipe_text(text);
    return d;
}

void index_tokens(DirectoryCache::Content& c) {
    TokenReader tokens(c.text);
    while (auto t = tokens.next()) c.tokens.insert(*t);
}

void index_hosts(DirectoryCache::Content& c) {
    TokenReader tokens(c.text);
    std::vector<char> host(kListedHostLimit + 1);
    while (auto t = tokens.next()) {
        std::fill(host.begin(), host.end(), '\0');
        url_host(*t, host.data(), kListedHostLimit);
        c.hosts.insert(ascii_lowered(host.data()));
    }
}

}  // namespace

struct DirectoryCache::SettingsDigests {
    Md5Digest data_keys{};
    Md5Digest intranet_text{};
};

struct DirectoryCache::Entry {
    FileStamp stamp;  // all zero for a file that does not exist
    Md5Digest keys{};
    std::shared_ptr<const Content> content;
    SettingsDigests settings;  // for the hive's entry
};

DirectoryCache::DirectoryCache(std::chrono::milliseconds settle) : settle_(settle) {}
DirectoryCache::~DirectoryCache() = default;

DirectoryCache& DirectoryCache::process() {
    static DirectoryCache cache;
    return cache;
}

std::size_t DirectoryCache::reads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reads_;
}

// The settings' digests stand while the stamp of their store does (missing settings give
// the built-in values, and a stamp of zeros).
DirectoryCache::SettingsDigests DirectoryCache::settings_digests() {
    const auto found = hive::settings_stamp(kSettingsKey);
    const FileStamp now = found.value_or(FileStamp{});
    const bool trusted = !found || settled_for(now, settle_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (trusted && settings_ && settings_->stamp == now) return settings_->settings;
    }
    SettingsDigests d{keys_digest(DataFileKeys::from_settings()),
                      text_digest(setting_intranet_key_text())};
    if (trusted) {
        auto entry = std::make_unique<Entry>();
        entry->stamp = now;
        entry->settings = d;
        std::lock_guard<std::mutex> lock(mutex_);
        settings_ = std::move(entry);
    }
    return d;
}

// The content of the file at path: from the cache while it is the same settled file read
// with the same keys, else read anew (and kept when settled). Null when it does not open.
std::shared_ptr<const DirectoryCache::Content> DirectoryCache::get(
    const std::string& path, Kind kind, const SettingsDigests& settings) {
    const Md5Digest& keys =
        kind == Kind::kIntranetKey ? settings.intranet_text : settings.data_keys;
    const auto found = file_stamp(path);
    if (!found || !found->regular) return nullptr;
    const FileStamp now = *found;
    const bool trusted = settled_for(now, settle_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = entries_.find(path);
        if (it != entries_.end()) {
            if (trusted && it->second->stamp == now && it->second->keys == keys)
                return it->second->content;
            entries_.erase(it);
        }
        ++reads_;
    }

    const std::size_t limit =
        kind == Kind::kIntranetKey ? kIntranetKeyReadLimit : kDataFileReadLimit;
    // The intranet key file may be linked into the library's folder, as packaging does; the
    // data folder's own files are never taken through a link (the lookups refuse them too).
    const Links links = kind == Kind::kIntranetKey ? Links::kFollowed : Links::kRefused;
    WipedBytes bytes;
    FileStamp read_stamp;
    const StampedRead read = read_stamped(path, limit, links, bytes, read_stamp);
    if (read == StampedRead::kFailed) return nullptr;
    auto content = std::make_shared<Content>();
    if (kind == Kind::kIntranetKey) {
        std::string key_text = setting_intranet_key_text();
        content->usable =
            decode_intranet_key(bytes.data(), bytes.size(), key_text, content->key.data()) == 1;
        wipe_text(key_text);
    } else {
        DecodedText decoded;
        const DataFileForm form = kind == Kind::kIntranetDirectory
                                      ? DataFileForm::kEncrypted
                                      : DataFileForm::kMaskedOrEncrypted;
        if (decode_data_bytes(bytes.span(), form, DataFileKeys::from_settings(), decoded)) {
            content->usable = true;
            content->text.assign(decoded.text());
            if (kind == Kind::kP2gSiteList)
                index_hosts(*content);
            else
                index_tokens(*content);
        }
    }

    // Kept only when what was read is the settled file that was looked at.
    if (read == StampedRead::kRead && trusted && read_stamp == now) {
        auto entry = std::make_unique<Entry>();
        entry->stamp = now;
        entry->keys = keys;
        entry->content = content;
        std::lock_guard<std::mutex> lock(mutex_);
        entries_[path] = std::move(entry);
    }
    return content;
}

std::shared_ptr<const DirectoryCache::Content> DirectoryCache::intranet_directory(
    const SettingsDigests& settings) {
    std::call_once(intranet_key_path_found_,
                   [this] { intranet_key_path_ = library_folder() + kIntranetKeyFileName; });
    auto key = get(intranet_key_path_, Kind::kIntranetKey, settings);
    if (!key || !key->usable) return nullptr;
    auto path = data_file(intranet_directory_name(key->key.data()).c_str());
    if (!path) return nullptr;
    return get(*path, Kind::kIntranetDirectory, settings);
}

namespace {

int copy_match(const DirectoryRecord& rec, char* key_text, char* site_id, char* site_info) {
    if (key_text) copy_text(rec.key_text, key_text, kKeyTextSize);
    if (site_id) copy_text(rec.site_id, site_id, kSiteIdSize);
    if (site_info) copy_text(rec.site_info, site_info, kSiteInfoSize);
    return 1;
}

}  // namespace

int DirectoryCache::public_lookup(const char* host, WalkMode mode, char* key_text, char* site_id,
                                  char* site_info, const char* address_text) {
    auto path = data_file(kPublicDirectoryName);
    if (!path) return 0;
    auto c = get(*path, Kind::kPublicDirectory, settings_digests());
    if (!c || !c->usable) return 0;
    DirectoryRecord rec;
    const bool with_site_info = read_directory_version() >= kVersionWithSiteInfo;
    if (!directory_walk(c->text, with_site_info, host, mode, address_text, rec)) return 0;
    return copy_match(rec, key_text, site_id, site_info);
}

int DirectoryCache::intranet_lookup(const char* host, WalkMode mode, char* key_text, char* site_id,
                                    char* site_info, const char* address_text) {
    auto c = intranet_directory(settings_digests());
    if (!c || !c->usable) return 0;
    DirectoryRecord rec;
    if (!directory_walk(c->text, true, host, mode, address_text, rec)) return 0;
    return copy_match(rec, key_text, site_id, site_info);
}

bool DirectoryCache::may_list_host(std::string_view host) {
    // A dotted host is matched by the ranges of a record, not by its names.
    const std::string name(host);
    if (win32::inet_addr(name.c_str()) != INADDR_NONE) return true;
    const SettingsDigests settings = settings_digests();
    if (auto path = data_file(kPublicDirectoryName)) {
        auto c = get(*path, Kind::kPublicDirectory, settings);
        if (c && c->tokens.contains(host)) return true;
    }
    auto c = intranet_directory(settings);
    return c && c->tokens.contains(host);
}

bool DirectoryCache::names_host(const char* host, char* site_id, char* site_info) {
    // The record that names the host is the one the walk finds at its first range.
    auto named = [&](const Content* c, bool with_site_info) {
        ProxyAddress first;
        if (!c || !c->usable || !directory_proxy_walk(c->text, with_site_info, host, first))
            return false;
        const std::string address(first.address_text);
        DirectoryRecord rec;
        if (directory_walk(c->text, with_site_info, host, WalkMode::kName, address.c_str(), rec))
            copy_match(rec, nullptr, site_id, site_info);
        return true;
    };
    const SettingsDigests settings = settings_digests();
    if (auto path = data_file(kPublicDirectoryName)) {
        auto c = get(*path, Kind::kPublicDirectory, settings);
        if (named(c.get(), read_directory_version() >= kVersionWithSiteInfo)) return true;
    }
    auto c = intranet_directory(settings);
    return named(c.get(), true);
}

bool DirectoryCache::p2g_may_list_host(std::string_view host) {
    if (host.size() >= kComparedHostLength) return true;
    auto path = data_file(kP2gSiteListName);
    if (!path) return false;
    auto c = get(*path, Kind::kP2gSiteList, settings_digests());
    return c && c->hosts.contains(ascii_lowered(host));
}

}  // namespace vtapa

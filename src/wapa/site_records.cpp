// SPDX-License-Identifier: Apache-2.0
// The site list "vt_local.ktd".
//
//   file   RSA envelope (blocks of RSA_size bytes, OAEP) of the plain text, sealed with the
//          client's own public key and opened with its private key
//   plain  lines ended by "\n"; a "\r" before it is tolerated, and empty lines are skipped
//          wherever they stand, so every non-empty line counts:
//
//     "vers" + decimal    version, at least 2 (written "vers0002")
//     then four lines per record, to the end of the text:
//       site identifier   at least 38 characters (a braced GUID)
//       site URL          at least 3
//       client identifier at least 1
//       shared secret     at least 1
//
//   No count and no checksum: the first record that lacks a line or breaks a length rule
//   ends the list. The text ends at its first zero byte, if it has one.
#include "wapa/site_records.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/cursor.h"
#include "base/file_layer.h"
#include "base/number_text.h"
#include "base/wiped.h"
#include "crypto/rsa_envelope.h"
#include "directory/url.h"
#include "platform/win32.h"
#include "settings/data_folder.h"
#include "wapa/client_key.h"

namespace vtapa {
namespace {

constexpr std::size_t kTrimMax = 1000;
constexpr std::size_t kSiteIdMin = 38;
constexpr std::size_t kUrlMin = 3;
// The host of each record's URL is taken with this limit when a record is chosen.
constexpr std::size_t kRecordHostLimit = 10000;

std::string_view text_of(std::span<const std::uint8_t> plain) {
    std::string_view text = as_text(plain);
    return text.substr(0, text.find('\0'));
}

std::string_view trimmed(std::string_view s) {
    if (s.empty() || s.size() > kTrimMax) return s;
    while (s.size() > 1 && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

std::string_view up_to_zero(std::string_view s) {
    return s.substr(0, s.find('\0'));
}

}  // namespace

void SiteRecord::wipe() noexcept {
    wipe_text(site_id);
    wipe_text(url);
    wipe_text(client_id);
    wipe_text(secret);
}

SiteRecord& SiteRecord::operator=(const SiteRecord& other) {
    if (this != &other) {
        wipe();
        site_id = other.site_id;
        url = other.url;
        client_id = other.client_id;
        secret = other.secret;
    }
    return *this;
}

SiteRecord& SiteRecord::operator=(SiteRecord&& other) noexcept {
    if (this != &other) {
        wipe();
        site_id = std::move(other.site_id);
        url = std::move(other.url);
        client_id = std::move(other.client_id);
        secret = std::move(other.secret);
    }
    return *this;
}

int trim_line_end(std::string& text) {
    text.resize(trimmed(text).size());
    return 1;
}

int parse_site_list(std::string_view plain, SiteList& list) {
    // Non-empty lines, one at a time.
    Cursor lines(as_bytes(up_to_zero(plain)));
    auto first = lines.token("\n");
    if (!first) return 0;
    std::string_view version = trimmed(*first);
    if (version.substr(0, 4) != "vers" || atoll_value(version.substr(4)) < 2) return 0;

    int result = 0;
    for (;;) {
        std::optional<std::string_view> f[4];
        for (auto& field : f) field = lines.token("\n");
        if (!f[0] || !f[1] || !f[2] || !f[3]) break;
        std::string_view id = trimmed(*f[0]), url = trimmed(*f[1]);
        std::string_view client = trimmed(*f[2]), secret = trimmed(*f[3]);
        if (id.size() < kSiteIdMin || url.size() < kUrlMin || client.empty() || secret.empty())
            break;
        list.emplace_back(id, url, client, secret);
        result = 1;
    }
    return result;
}

int load_site_list(SiteList& list, const RsaKey& key) {
    if (!list.empty()) return 0;
    auto path = data_file(kSiteListName);
    if (!path) return 0;
    auto sealed = read_regular_file(*path, kSiteListReadLimit);
    if (!sealed) return 0;
    WipedBytes plain(kSiteListPlainLimit);
    if (!plain) return 0;
    int n = rsa_open(*sealed, plain.span(), &key);
    if (n < 1) return 0;
    plain.used(static_cast<std::size_t>(n));
    return parse_site_list(as_text(plain.first(static_cast<std::size_t>(n))), list);
}

void release_site_list(SiteList& list) {
    list.clear();
    list.shrink_to_fit();
}

const SiteRecord* choose_site_record(const SiteList& list, std::string_view url,
                                     std::string_view site_id) {
    std::vector<char> host(kRecordHostLimit + 1);
    for (const SiteRecord& r : list) {
        std::fill(host.begin(), host.end(), '\0');
        url_host(r.url, host.data(), kRecordHostLimit);
        // A record without a host would be taken for every site.
        if (host[0] != '\0' && url.find(host.data()) != std::string_view::npos) return &r;
    }
    for (const SiteRecord& r : list)
        if (r.site_id == site_id) return &r;
    return nullptr;
}

HeldRecord holds_site_record(std::string_view url, std::string_view site_id) {
    auto folder = data_folder();
    if (!folder) return HeldRecord::kUnknown;
    ClientKey client;
    if (load_client_key(*folder, ClientKeyUse::kAuthentication, client) != ClientKeyStatus::kOk)
        return HeldRecord::kUnknown;
    SiteList list;
    load_site_list(list, *client.key);
    const bool held = choose_site_record(list, url, site_id) != nullptr;
    release_site_list(list);
    return held ? HeldRecord::kHeld : HeldRecord::kNone;
}

int remove_site_record(const char* site_id) {
    if (!site_id || !*site_id) return 0;
    auto folder = data_folder();
    if (!folder) return 0;
    ClientKey client;
    if (load_client_key(*folder, ClientKeyUse::kRemoveRecord, client) != ClientKeyStatus::kOk)
        return 0;

    const std::string path = *folder + kSiteListName;
    FileLock lock(path);
    if (!lock.locked()) return 0;
    auto file = RegularFile::open(path);
    if (!file) return 0;
    WipedBytes area(2 * kSiteListPlainLimit);
    if (!area) return 0;
    // Marked as used only as far as the plain text reaches.
    auto plain = area.span().first(kSiteListPlainLimit);
    auto upper = area.span().subspan(kSiteListPlainLimit);
    // The rewrite keeps only what was read: a file longer than the read is left alone.
    auto got = file->read_whole(upper.first(kSiteListReadLimit));
    if (!got) return 0;
    // Closed before the rewrite (the lock still holds): Windows replaces no open file.
    file.reset();
    int n = rsa_open(upper.first(*got), plain, client.key.get());
    if (n <= 0) return 0;
    area.used(static_cast<std::size_t>(n));

    std::string_view text = text_of(plain.first(static_cast<std::size_t>(n)));
    std::string_view id(site_id);
    std::size_t at = text.find(id);
    if (at == std::string_view::npos) return 0;
    if (text.find(id, at + 1) != std::string_view::npos) return 0;

    // The identifier's line, then the URL, client identifier and secret lines; empty lines
    // between them are skipped as the loader skips them.
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) return 0;
    std::size_t cut = end + 1;
    for (int line = 2; line <= 4; ++line) {
        while (cut < text.size() && text[cut] == '\n') ++cut;
        if (cut == text.size()) return 0;
        end = text.find('\n', cut);
        if (end == std::string_view::npos && line < 4) return 0;
        cut = end == std::string_view::npos ? text.size() : end + 1;
    }

    std::size_t tail = text.size() - cut;
    std::memmove(plain.data() + at, plain.data() + cut, tail);
    std::size_t new_size = at + tail;

    int sealed = rsa_seal(plain.first(new_size), upper, client.key.get());
    if (sealed <= 0) return 0;
    return write_file_atomic(path, upper.first(static_cast<std::size_t>(sealed)),
                             FileMode::kOwnerOnly)
               ? 1
               : 0;
}

AddRecordResult add_site_record(const std::string& data_folder, const NewSiteRecord& record,
                                const RsaKey& key) {
    // Each text goes in as one line: a line break or an empty text would shift every
    // field after it, so the list would no longer read back as written.
    const std::string_view fields[4] = {up_to_zero(record.site_id), up_to_zero(record.url),
                                        up_to_zero(record.client_id), up_to_zero(record.secret)};
    std::size_t record_size = 0;
    for (std::string_view f : fields) {
        if (f.empty() || f.find('\n') != std::string_view::npos)
            return AddRecordResult::kInvalidRecord;
        record_size += f.size() + 1;
    }

    const std::string path = data_folder + kSiteListName;
    FileLock lock(path);
    if (!lock.locked()) return AddRecordResult::kOpen;
    // Opened for update, as the list is rewritten: a missing list is never created here.
    auto file = RegularFile::open(path, Links::kRefused, ReadFor::kRewrite);
    if (!file) return AddRecordResult::kOpen;

    WipedBytes sealed(kSiteListAddLimit);
    if (!sealed) return AddRecordResult::kFirstArea;
    WipedBytes plain(kSiteListAddLimit);
    if (!plain) return AddRecordResult::kSecondArea;

    // A file longer than the read would lose its tail in the rewrite: refused.
    auto got = file->read_whole(sealed.span());
    if (!got || *got == 0) return AddRecordResult::kRead;
    // Closed before the rewrite (the lock still holds): Windows replaces no open file.
    file.reset();
    int n = rsa_open(sealed.first(*got), plain.span(), &key);
    if (n <= 0) return AddRecordResult::kOpenEnvelope;
    plain.used(static_cast<std::size_t>(n));

    std::size_t size = text_of(plain.first(static_cast<std::size_t>(n))).size();
    if (size + record_size >= kSiteListAddLimit) return AddRecordResult::kSeal;
    for (std::string_view f : fields) {
        std::memcpy(plain.span().data() + size, f.data(), f.size());
        size += f.size();
        plain.span()[size++] = '\n';
    }
    plain.used(size);

    int s = rsa_seal(plain.first(size), sealed.span(), &key);
    if (s <= 0) return AddRecordResult::kSeal;
    if (!write_file_atomic(path, sealed.first(static_cast<std::size_t>(s)), FileMode::kOwnerOnly))
        return AddRecordResult::kWrite;
    return AddRecordResult::kOk;
}

}  // namespace vtapa

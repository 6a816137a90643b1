// SPDX-License-Identifier: Apache-2.0
// The public server directory "sudatpuk.ktd" and the intranet directories, decoded as in
// data_file.cpp. A record of the decoded text:
//
//   token 1   site identifier        at least 38 characters (below 1024)
//   token 2   server key text        the server's public key blob in Base64 (below 10000)
//   token 3   site information       intranet records always; public records only from the
//                                    version record 0x01021001 on (below 4096)
//   token 4   range count r          1 to 4 characters, decimal, not 0
//   2r tokens address, mask          dotted IPv4 texts
//   token     name count m           1 to 4 characters, decimal
//   m tokens  host names             compared with the host exactly
//
// A missing or short token 1 ends the records; any other malformed record ends a lookup
// with no match.
#include "directory/server_directory.h"

#include <cstring>
#include <memory>

#include "base/bytes.h"
#include "base/file_layer.h"
#include "directory/data_file.h"
#include "directory/intranet_key.h"
#include "platform/winsock.h"
#include "settings/data_folder.h"
#include "settings/version_records.h"

namespace vtapa {
namespace {

constexpr const char* kPublicDirectoryName = "sudatpuk.ktd";
constexpr int kDirectoryVersionKind = 0;  // "kt.ini"

struct RecordHead {
    DirectoryRecord tokens;
    long ranges = 0;
};

// Tokens 1 to 4. With bounded, tokens 1 to 3 must also fit the callers' buffers.
bool read_head(TokenReader& tr, bool with_site_info, bool bounded, RecordHead& head) {
    auto id = tr.next();
    if (!id || id->size() < kBracedGuidLength) return false;
    auto key = tr.next();
    if (!key) return false;
    std::optional<std::string_view> info;
    if (with_site_info) {
        info = tr.next();
        if (!info) return false;
    }
    auto count = tr.next();
    if (!count || count->size() > kCountMaxLength) return false;
    head.ranges = count_value(*count);
    if (head.ranges == 0) return false;
    head.tokens.site_id = *id;
    head.tokens.key_text = *key;
    head.tokens.site_info = info ? *info : std::string_view();
    if (bounded && (id->size() >= kSiteIdSize || key->size() >= kKeyTextSize ||
                    head.tokens.site_info.size() >= kSiteInfoSize))
        return false;
    return true;
}

void copy_record(const DirectoryRecord& rec, char* key_text, char* site_id, char* site_info) {
    if (key_text) copy_text(rec.key_text, key_text, kKeyTextSize);
    if (site_id) copy_text(rec.site_id, site_id, kSiteIdSize);
    if (site_info) copy_text(rec.site_info, site_info, kSiteInfoSize);
}

int lookup_in(const std::string& path, DataFileForm form, bool with_site_info, const char* host,
              WalkMode mode, char* key_text, char* site_id, char* site_info,
              const char* address_text) {
    DecodedText text;
    if (!decode_data_file(path, form, text)) return 0;
    DirectoryRecord rec;
    if (!directory_walk(text.text(), with_site_info, host, mode, address_text, rec)) return 0;
    copy_record(rec, key_text, site_id, site_info);
    return 1;
}

}  // namespace

int directory_walk(std::string_view text, bool with_site_info, const char* host, WalkMode mode,
                   const char* address_text, DirectoryRecord& match) {
    if (!host) return 0;
    const std::string_view host_name(host);
    const std::uint32_t target =
        win32::inet_addr(mode == WalkMode::kAddress ? host : (address_text ? address_text : ""));
    auto is_host = [&](std::string_view name) { return name == host_name; };
    TokenReader tr(text);
    for (;;) {
        RecordHead head;
        if (!read_head(tr, with_site_info, true, head)) return 0;
        const int covered =
            read_covering_range(tr, head.ranges, target, mode != WalkMode::kAddress);
        if (covered < 0) return 0;
        if (covered && mode == WalkMode::kAddress) {
            match = head.tokens;
            return 1;
        }
        const ListedName listed = read_name_list(tr, covered, is_host);
        if (listed == ListedName::kFound) match = head.tokens;
        if (listed != ListedName::kNotFound) return listed == ListedName::kFound;
        // The first record whose ranges cover the address decides.
        if (covered) return 0;
    }
}

int directory_proxy_walk(std::string_view text, bool with_site_info, const char* host,
                         ProxyAddress& match) {
    if (!host) return 0;
    const std::string_view host_name(host);
    auto is_host = [&](std::string_view name) { return name == host_name; };
    TokenReader tr(text);
    for (;;) {
        RecordHead head;
        if (!read_head(tr, with_site_info, false, head)) return 0;
        const ListedName listed = read_proxy_names(tr, head.ranges, is_host, match);
        if (listed != ListedName::kNotFound) return listed == ListedName::kFound;
    }
}

std::uint32_t read_directory_version() {
    // A record that cannot be read counts as none.
    return read_version_record(kDirectoryVersionKind).value_or(0);
}

int public_directory_lookup(const char* host, WalkMode mode, char* key_text, char* site_id,
                            char* site_info, const char* address_text) {
    auto path = data_file(kPublicDirectoryName);
    if (!path) return 0;
    bool with_site_info = read_directory_version() >= kVersionWithSiteInfo;
    return lookup_in(*path, DataFileForm::kMaskedOrEncrypted, with_site_info, host, mode, key_text,
                     site_id, site_info, address_text);
}

int intranet_directory_lookup_for_key(const std::uint8_t key[4], const char* host, WalkMode mode,
                                      char* key_text, char* site_id, char* site_info,
                                      const char* address_text) {
    std::string name = intranet_directory_name(key);
    auto path = data_file(name.c_str());
    if (!path) return 0;
    return lookup_in(*path, DataFileForm::kEncrypted, true, host, mode, key_text, site_id,
                     site_info, address_text);
}

int intranet_directory_lookup(const char* host, WalkMode mode, char* key_text, char* site_id,
                              char* site_info, const char* address_text) {
    std::uint8_t key[4];
    if (!read_intranet_key(key)) return 0;
    return intranet_directory_lookup_for_key(key, host, mode, key_text, site_id, site_info,
                                             address_text);
}

int directory_proxy_lookup(const char* host, std::uint32_t* address, char* text, std::size_t size) {
    auto path = data_file(kPublicDirectoryName);
    if (!path) return 0;
    DecodedText decoded;
    if (!decode_data_file(*path, DataFileForm::kMaskedOrEncrypted, decoded)) return 0;
    bool with_site_info = read_directory_version() >= kVersionWithSiteInfo;
    ProxyAddress match;
    if (!directory_proxy_walk(decoded.text(), with_site_info, host, match)) return 0;
    if (address) *address = match.address;
    if (text) copy_text(match.address_text, text, size);
    return 1;
}

}  // namespace vtapa

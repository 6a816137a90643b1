// SPDX-License-Identifier: Apache-2.0
// The public server directory "sudatpuk.ktd" and the intranet directories, decoded as in
// data_file.cpp, walked as in record_walk.h: their names are host names, compared with the
// host exactly.
#include "directory/server_directory.h"

#include <cstring>
#include <memory>

#include "base/bytes.h"
#include "base/file_layer.h"
#include "directory/data_file.h"
#include "directory/intranet_key.h"
#include "directory/record_walk.h"
#include "settings/data_folder.h"
#include "settings/version_records.h"

namespace vtapa {
namespace {

// Looks a host up in the public or an intranet directory, or asks the public one for a listed
// host's address. Each lookup finds its file, decodes it whole, walks the text and copies out the
// matched tokens. The match holds views into the decoded text, so the copying is done before that
// text goes out of scope. The caller's buffers are written only after a match, and the file is
// located and decoded anew on every call.
constexpr const char* kPublicDirectoryName = "sudatpuk.ktd";
constexpr int kDirectoryVersionKind = 0;  // "kt.ini"

void copy_record(const DirectoryRecord& rec, char* key_text, char* site_id, char* site_info) {
    // The walk has already refused tokens that reach these sizes, so a matched token fits its
    // buffer with its NUL.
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

RecordLayout layout_of(bool with_site_info) {
    return with_site_info ? RecordLayout::kDirectoryWithInfo : RecordLayout::kDirectory;
}

}  // namespace

int directory_walk(std::string_view text, bool with_site_info, const char* host, WalkMode mode,
                   const char* address_text, DirectoryRecord& match) {
    if (!host) return 0;
    const std::string_view host_name(host);
    auto is_host = [&](std::string_view name) { return name == host_name; };
    return record_walk(text, layout_of(with_site_info), host, mode, address_text, is_host, match);
}

int directory_proxy_walk(std::string_view text, bool with_site_info, const char* host,
                         ProxyAddress& match) {
    // Must come before the view is built, since a string_view made from a null pointer is
    // undefined.
    if (!host) return 0;
    const std::string_view host_name(host);
    auto is_host = [&](std::string_view name) { return name == host_name; };
    return record_proxy_walk(text, layout_of(with_site_info), is_host, match);
}

std::uint32_t read_directory_version() {
    // A record that cannot be read counts as none.
    return read_version_record(kDirectoryVersionKind).value_or(0);
}

int public_directory_lookup(const char* host, WalkMode mode, char* key_text, char* site_id,
                            char* site_info, const char* address_text) {
    auto path = data_file(kPublicDirectoryName);
    if (!path) return 0;
    // The version decides how many tokens stand before the range count: 0x01021000 puts the count
    // third, 0x01021001 puts it fourth. With the wrong choice the walk would take site information
    // for a count, or a count for site information. A missing version record reads as 0 and so
    // selects the shorter layout.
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
    // Intranet records carry site information whatever "kt.ini" holds, so no version is read here,
    // and only the encrypted form is asked for.
    return lookup_in(*path, DataFileForm::kEncrypted, true, host, mode, key_text, site_id,
                     site_info, address_text);
}

int intranet_directory_lookup(const char* host, WalkMode mode, char* key_text, char* site_id,
                              char* site_info, const char* address_text) {
    std::uint8_t key[4];
    // Without a readable key there is no file name to look for, so the lookup ends as no match.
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
    // Both outputs are optional and come from the same range, so the number and the text describe
    // one address.
    if (address) *address = match.address;
    if (text) copy_text(match.address_text, text, size);
    return 1;
}

}  // namespace vtapa

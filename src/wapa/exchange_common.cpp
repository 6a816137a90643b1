// SPDX-License-Identifier: Apache-2.0
#include "wapa/exchange_common.h"

#include <cstdlib>
#include <cstring>

#include "base/wiped.h"
#include "crypto/base64.h"
#include "crypto/key_blob.h"
#include "directory/server_directory.h"
#include "directory/url.h"
#include "platform/win32.h"
#include "settings/data_folder.h"
#include "protocol/reply_key.h"

namespace vtapa {
namespace {

enum class ServerKeyStatus {
    kKey,      // key holds the site server's public key
    kNoKey,    // the key text decodes to no bytes at all
    kBadBlob,  // it decodes to bytes that are no public key blob
};

// The directory entry of host: the public directory first, then the intranet one, with the
// lookup mode and address text that resolving host gave. On a match key_text (10000 bytes),
// site_id and site_info are filled; 1 on a match, else 0.
int find_site(const char* host, const HostAddress& address, char* key_text, char* site_id,
              char* site_info) {
    if (public_directory_lookup(host, address.mode, key_text, site_id, site_info,
                                address.address_text))
        return 1;
    return intranet_directory_lookup(host, address.mode, key_text, site_id, site_info,
                                     address.address_text);
}

// The site server's public key from the Base64 key text of its directory record.
ServerKeyStatus decode_server_key(std::string_view key_text, RsaKeyPtr& key) {
    key.reset();
    // Four Base64 characters give three bytes, and the extra 3 covers an incomplete last group: 10
    // characters reserve 10 / 4 * 3 + 3 = 9 bytes.
    WipedBytes blob(key_text.size() / 4 * 3 + 3);
    if (!blob) return ServerKeyStatus::kBadBlob;
    const std::size_t n = base64_decode(key_text, blob.span());
    if (n == 0) return ServerKeyStatus::kNoKey;
    return decode_public_blob(blob.first(n), key) == 1 ? ServerKeyStatus::kKey
                                                       : ServerKeyStatus::kBadBlob;
}

}  // namespace

int failure(std::uint32_t code) {
    SetLastError(code);
    return -1;
}

// The own flags come from the arguments, not from the stored pointers, so the destructor frees
// only what calloc gave, even when one of the two allocations failed.
OutputBuffers::OutputBuffers(char* site_id, char* site_info)
    : site_id_(site_id ? site_id : static_cast<char*>(std::calloc(kSiteIdSize, 1))),
      site_info_(site_info ? site_info : static_cast<char*>(std::calloc(kSiteInfoSize, 1))),
      own_site_id_(site_id == nullptr),
      own_site_info_(site_info == nullptr) {}

OutputBuffers::~OutputBuffers() {
    if (own_site_id_) std::free(site_id_);
    if (own_site_info_) std::free(site_info_);
}

std::string_view OutputBuffers::site_id_text() const {
    if (!site_id_) return {};
    // Without a zero byte the text ends at 1023 bytes. The view points into the buffer and must
    // not outlive it.
    return {site_id_, ::strnlen(site_id_, kSiteIdSize - 1)};
}

bool SiteCall::find_data_folder() {
    auto found = data_folder();
    if (!found) return false;
    folder = std::move(*found);
    return true;
}

bool SiteCall::take_url(const char* url, const UrlRules& rules) {
    if (!url) return false;
    const std::size_t length = ::strnlen(url, kUrlCopySize);
    if (length >= kUrlCopySize || length < rules.shortest) return false;
    page = std::string_view(url, length);
    if (rules.line_breaks == UrlRules::LineBreaks::kRefused &&
        page.find('\n') != std::string_view::npos)
        return false;
    host_.assign(rules.host_limit + 1, '\0');
    url_host(page, host_.data(), rules.host_limit);
    return true;
}

ClientKeyStatus SiteCall::load_client_key(ClientKeyUse use) {
    return vtapa::load_client_key(folder, use, client);
}

SiteLookup SiteCall::look_up_site() {
    if (url_holds_user_info(page)) return SiteLookup::kHiddenHost;
    address = resolve_host(host_.c_str(), ProxyDirectory::kServerDirectory);
    WipedBytes key_text(kKeyTextSize);
    if (!key_text) return SiteLookup::kNoMemory;
    if (!find_site(host_.c_str(), address, key_text.chars(), out.site_id(), out.site_info()))
        return SiteLookup::kNotListed;
    const std::string_view text(key_text.chars(), ::strnlen(key_text.chars(), kKeyTextSize));
    switch (decode_server_key(text, server_key)) {
        case ServerKeyStatus::kKey:
            return SiteLookup::kKey;
        case ServerKeyStatus::kNoKey:
            return SiteLookup::kNoKey;
        case ServerKeyStatus::kBadBlob:
            break;
    }
    return SiteLookup::kBadKey;
}

bool SiteCall::reply_cipher(BlowfishState& cipher) const {
    const ReplyKey key = client_reply_key(folder);
    return keyed_blowfish(key, cipher);
}

}  // namespace vtapa

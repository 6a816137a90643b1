// SPDX-License-Identifier: Apache-2.0
#include "wapa/exchange_common.h"

#include <cstdlib>
#include <cstring>

#include "base/wiped.h"
#include "crypto/base64.h"
#include "crypto/key_blob.h"
#include "directory/server_directory.h"

namespace vtapa {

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
    return {site_id_, ::strnlen(site_id_, kSiteIdSize - 1)};
}

int find_site(const char* host, const HostAddress& address, char* key_text, char* site_id,
              char* site_info) {
    if (public_directory_lookup(host, address.mode, key_text, site_id, site_info,
                                address.address_text))
        return 1;
    return intranet_directory_lookup(host, address.mode, key_text, site_id, site_info,
                                     address.address_text);
}

ServerKeyStatus decode_server_key(std::string_view key_text, RsaKeyPtr& key) {
    key.reset();
    WipedBytes blob(key_text.size() / 4 * 3 + 3);
    if (!blob) return ServerKeyStatus::kBadBlob;
    const std::size_t n = base64_decode(key_text, blob.span());
    if (n == 0) return ServerKeyStatus::kNoKey;
    return decode_public_blob(blob.first(n), key) == 1 ? ServerKeyStatus::kKey
                                                       : ServerKeyStatus::kBadBlob;
}

}  // namespace vtapa

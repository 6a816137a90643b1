// SPDX-License-Identifier: Apache-2.0
// What the authentication and the registration share before their exchange begins: the
// caller's output buffers (or the call's own), and the way from a host to its site's directory
// entry and server key. The exchange itself is wapa/client_exchange.h.
#pragma once

#include <cstddef>
#include <string_view>

#include "crypto/rsa_key.h"
#include "directory/host_resolution.h"

namespace vtapa {

// The site identifier (1024 bytes) and site information (4096 bytes) buffers of a call: the
// caller's, or zeroed heap buffers of the call's own where the caller gave none, freed when
// the call ends.
class OutputBuffers {
  public:
    OutputBuffers(char* site_id, char* site_info);
    ~OutputBuffers();
    OutputBuffers(const OutputBuffers&) = delete;
    OutputBuffers& operator=(const OutputBuffers&) = delete;

    // False when a buffer of the call's own could not be had.
    bool ok() const { return site_id_ != nullptr && site_info_ != nullptr; }
    char* site_id() { return site_id_; }
    char* site_info() { return site_info_; }
    // The site identifier as a text; the buffer is read no further than its size.
    std::string_view site_id_text() const;

  private:
    char* site_id_;
    char* site_info_;
    bool own_site_id_;
    bool own_site_info_;
};

// The directory entry of host: the public directory first, then the intranet one, with the
// lookup mode and address text that resolving host gave. On a match key_text (10000 bytes),
// site_id and site_info are filled; 1 on a match, else 0.
int find_site(const char* host, const HostAddress& address, char* key_text, char* site_id,
              char* site_info);

enum class ServerKeyStatus {
    kKey,      // key holds the site server's public key
    kNoKey,    // the key text decodes to no bytes at all
    kBadBlob,  // it decodes to bytes that are no public key blob
};
// The site server's public key from the Base64 key text of its directory record.
ServerKeyStatus decode_server_key(std::string_view key_text, RsaKeyPtr& key);

}  // namespace vtapa

// SPDX-License-Identifier: Apache-2.0
// What the authentication and the registration share before their exchange begins: the
// caller's output buffers (or the call's own), the data folder, the URL and its host, the
// client key, and the way from the host to its site's directory entry and server key. The
// exchange itself is wapa/client_exchange.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/blowfish.h"
#include "crypto/rsa_key.h"
#include "directory/host_resolution.h"
#include "wapa/client_key.h"

namespace vtapa {

// The result of a call that fails with code: -1, code the thread's last error.
int failure(std::uint32_t code);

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

// A call takes URLs shorter than its copy of them, with the zero byte.
inline constexpr std::size_t kUrlCopySize = 10000;

// The URLs a call takes, besides.
struct UrlRules {
    std::size_t host_limit;  // the most bytes of host name taken from it
    std::size_t shortest;    // the fewest bytes of URL taken
    enum class LineBreaks { kTaken, kRefused } line_breaks;
};

enum class SiteLookup {
    kKey,         // the site is listed: server_key holds its server's key
    kNoKey,       // the site is listed, and its key text decodes to nothing
    kBadKey,      // the site is listed, and its key text is no key
    kHiddenHost,  // the URL hides its host behind user information: in no directory
    kNotListed,   // the host is in no directory
    kNoMemory,
};

// The set-up of one call before its exchange, taken step by step in the order the call takes
// it (each decides what a step's failure means for its result).
class SiteCall {
  public:
    SiteCall(char* site_id, char* site_info) : out(site_id, site_info) {}

    // The data folder; false when it cannot be found.
    bool find_data_folder();
    // Takes url (none: false) and its host under rules.
    bool take_url(const char* url, const UrlRules& rules);
    // The client key pair from the data folder.
    ClientKeyStatus load_client_key(ClientKeyUse use);
    // Resolves the host and looks the site up in the directories: fills out and, for kKey,
    // server_key.
    SiteLookup look_up_site();
    // The session-independent cipher under the reply key from the data folder's
    // "sudatprk.ktd"; false when the key is refused.
    bool reply_cipher(BlowfishState& cipher) const;

    OutputBuffers out;
    std::string folder;     // the data folder, ending with a separator
    std::string_view page;  // the URL as given
    ClientKey client;
    HostAddress address;
    RsaKeyPtr server_key;

  private:
    std::string host_;
};

}  // namespace vtapa

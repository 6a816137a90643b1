/*
 * Carries the steps that surround the messages of both exchanges: finding a site's record, turning
 * its key text into a key, and opening, connecting and closing the socket. The key text that
 * find_site fills is the input of decode_server_key. A socket passes through open_exchange_socket,
 * then connect_to_site, and end_connection last. No state is kept here between calls.
 */
#include "wapa/exchange_common.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/wiped.h"
#include "crypto/base64.h"
#include "crypto/key_blob.h"
#include "directory/server_directory.h"
#include "platform/win32.h"

namespace vtapa {
namespace {

// What the drain after the last reply reads at most.
constexpr std::size_t kDrainSize = 1024;

}  // namespace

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
    // Four Base64 characters give three bytes, and the extra 3 covers an incomplete last group: 10
    // characters reserve 10 / 4 * 3 + 3 = 9 bytes.
    WipedBytes blob(key_text.size() / 4 * 3 + 3);
    if (!blob) return ServerKeyStatus::kBadBlob;
    const std::size_t n = base64_decode(key_text, blob.span());
    if (n == 0) return ServerKeyStatus::kNoKey;
    return decode_public_blob(blob.first(n), key) == 1 ? ServerKeyStatus::kKey
                                                       : ServerKeyStatus::kBadBlob;
}

UniqueSocket open_exchange_socket() {
    return UniqueSocket(win32::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
}

bool make_nonblocking(const UniqueSocket& s) {
    unsigned long on = 1;
    return win32::ioctlsocket(s.get(), FIONBIO, &on) == 0;
}

int connect_to_site(const UniqueSocket& s, std::uint32_t address, std::uint16_t port) {
    // On this platform the address 0 reaches this machine itself, so a site whose address
    // was not found would be looked for here.
    if (!s || address == 0) return 0;
    win32::sockaddr_in to{};
    to.sin_family = AF_INET;
    // The address arrives in network byte order already; the port does not.
    to.sin_port = win32::htons(port);
    to.sin_addr.s_addr = address;
    return connect_with_timeout(s.get(), to, 0, kConnectMicroseconds);
}

void end_connection(UniqueSocket& s) {
    if (!s) return;
    // Only the sending side ends here, so the read below can still take the server's last bytes or
    // its close.
    win32::shutdown(s.get(), win32::SD_SEND);
    std::uint8_t drain[kDrainSize];
    (void)receive_once(s.get(), drain, kReceiveWaitFlag, 0);
    OPENSSL_cleanse(drain, sizeof drain);
    s.reset();
}

}  // namespace vtapa

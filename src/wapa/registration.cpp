// Registration at a site over TCP port 7034: the client hands the site's server its
// public key, receives a client identifier and a session key, and gives the server a
// fresh shared secret that only the site can read; on "SUCCESS" it keeps a site record.
// Every message is framed ("KTVT") and its body starts with the 64-byte "WAPA" header
// (service 2; kind, third 4, fourth 0).
//
//   1 client   header (2, 1) | "edatpuk.ktd" as stored           whole body message-masked
//   2 server   sealed to the client's key (>= 120 bytes):
//                0    64  header (2, 2), fourth field at most 4
//                64   38  client identifier
//                102   1  separator
//                103  56  session key
//   3 client   Blowfish under the session key:
//                header (2, 5) | "<client id> " | Base64 of S       (zero byte not sent)
//              where S is the secret and its zero byte (33 bytes) under Blowfish with the
//              reply key (40 bytes), sealed to the site server's key
//   4 server   Blowfish under the session key: header (2, 6) | "SUCCESS"
#include "wapa/registration.h"

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/wiped.h"
#include "crypto/base64.h"
#include "crypto/message_mask.h"
#include "crypto/rsa_envelope.h"
#include "directory/server_directory.h"
#include "directory/url.h"
#include "platform/win32.h"
#include "settings/built_in_values.h"
#include "settings/data_folder.h"
#include "vtapa/codes.h"
#include "wapa/client_key.h"
#include "wapa/exchange_common.h"
#include "wapa/reply_key.h"
#include "wapa/shared_secret.h"
#include "wapa/site_records.h"

namespace vtapa {
namespace {

constexpr std::uint32_t kService = 2;
constexpr std::uint32_t kThird = 4;
constexpr std::uint32_t kFourthLimit = 4;

constexpr std::size_t kUrlCopySize = 10000;  // the URL and its zero byte
constexpr std::size_t kUrlMin = 3;           // shorter URLs would not read back as a record
constexpr std::size_t kHostLimit = 4096;
constexpr std::size_t kRequestBlobBelow = 4032;
constexpr std::size_t kReceiveSize = 4096;
constexpr std::size_t kSealCapacity = 4096;
constexpr std::size_t kReplyMin = 120;
constexpr std::size_t kClientIdOffset = kHeaderSize;                          // 64
constexpr std::size_t kSessionKeyOffset = kHeaderSize + kClientIdLength + 1;  // 103
constexpr std::size_t kEncryptedSecretSize = 40;

constexpr std::string_view kSuccess = "SUCCESS";

int fail(std::uint32_t code) {
    SetLastError(code);
    return -1;
}

std::uint32_t add_record_code(AddRecordResult r) {
    switch (r) {
        case AddRecordResult::kOk:
            return 0;
        case AddRecordResult::kOpen:
            return VTAPA_REG_LIST_OPEN;
        case AddRecordResult::kFirstArea:
            return VTAPA_REG_FIRST_AREA;
        case AddRecordResult::kSecondArea:
            return VTAPA_REG_SECOND_AREA;
        case AddRecordResult::kRead:
            return VTAPA_REG_LIST_READ;
        case AddRecordResult::kOpenEnvelope:
            return VTAPA_REG_LIST_UNSEAL;
        case AddRecordResult::kInvalidRecord:
        case AddRecordResult::kSeal:
            return VTAPA_REG_LIST_SEAL;
        case AddRecordResult::kWrite:
            // The new list is written to a fresh file that replaces the old one whole, so
            // creating, writing and closing it fail as one.
            return VTAPA_REG_LIST_CREATE;
    }
    return VTAPA_REG_LIST_SEAL;
}

// The identifier goes into the site list as one line: one that is empty or breaks the line
// would not read back, and would hide every record added after it.
bool usable_client_id(std::string_view id) {
    return !id.empty() && id.find_first_of("\r\n") == std::string_view::npos;
}

}  // namespace

int ktapa_register(const char* url, char* out1, char* out2) {
    OutputBuffers out(out1, out2);
    if (!out.ok()) return -1;

    if (!url) return -1;
    const std::size_t url_length = ::strnlen(url, kUrlCopySize);
    if (url_length >= kUrlCopySize) return -1;
    const std::string_view page(url, url_length);
    // The URL is kept as a line of the site list.
    if (url_length < kUrlMin || page.find('\n') != std::string_view::npos) return -1;
    char host[kHostLimit + 1] = {};
    url_host(page, host, kHostLimit);

    const auto folder = data_folder();
    if (!folder) return fail(VTAPA_REG_NO_DATA_FOLDER);

    ClientKey client;
    switch (load_client_key(*folder, ClientKeyUse::kRegistration, client)) {
        case ClientKeyStatus::kOk:
            break;
        case ClientKeyStatus::kPublicBlob:
            return fail(VTAPA_REG_BAD_PUBLIC_BLOB);
        default:
            return -1;
    }

    const HostAddress address = resolve_host(host, ProxyDirectory::kServerDirectory);
    SecretBuffer key_text(kKeyTextSize);
    if (!key_text) return -1;
    if (!find_site(host, address, key_text.chars(), out.site_id(), out.site_info()))
        return fail(VTAPA_REG_NOT_LISTED);
    RsaKeyPtr server_key;
    const std::string_view key_view(key_text.chars(), ::strnlen(key_text.chars(), kKeyTextSize));
    if (decode_server_key(key_view, server_key) != ServerKeyStatus::kKey) return -1;

    UniqueSocket s = open_exchange_socket();
    if (!s) return fail(VTAPA_REG_NO_SOCKET);
    if (!make_nonblocking(s)) return -1;

    // Message 1: the public key blob as it is stored.
    const std::vector<std::uint8_t>& blob = client.public_blob;
    if (blob.size() >= kRequestBlobBelow) return -1;
    const std::size_t request_length = kHeaderSize + blob.size();
    if (request_length == 0) return fail(VTAPA_REG_EMPTY_REQUEST);
    SecretBuffer request(kFramePrefixSize + request_length);
    if (!request) return -1;
    const auto body = request.from(kFramePrefixSize);
    build_header(body.first<kHeaderSize>(), kService, 1, kThird, 0);
    std::memcpy(body.data() + kHeaderSize, blob.data(), blob.size());
    message_mask(body, setting_message_mask());

    if (!connect_to_site(s, address.address, kRegistrationServicePort))
        return fail(VTAPA_REG_CONNECT);
    if (!send_frame(s.get(), request.span(), request_length)) return fail(VTAPA_REG_SEND_REQUEST);
    SecretBuffer received(kReceiveSize);
    if (!received) return -1;
    int n = receive_frame(s.get(), received.span(), kReceiveWaitFlag, 0);
    if (n <= 0) return fail(VTAPA_REG_NO_REPLY);

    // A reply shorter than the session key's end leaves zeros in its place.
    SecretBuffer opened(kSealCapacity);
    if (!opened) return -1;
    const int opened_length =
        rsa_envelope(reply_body(received.span(), n), opened.span(), 1, client.key.get());
    if (opened_length < int(kReplyMin) ||
        check_header(opened.first(std::size_t(opened_length)), kService, 2, kFourthLimit) != 1)
        return fail(VTAPA_REG_BAD_REPLY);
    const char* id_at = opened.chars() + kClientIdOffset;
    const std::string client_id(id_at, ::strnlen(id_at, kClientIdLength));
    if (!usable_client_id(client_id)) return fail(VTAPA_REG_BAD_REPLY);
    const auto session_key = opened.span().subspan(kSessionKeyOffset, kSessionKeyLength);

    Wiped<SharedSecret> secret;
    if (!make_shared_secret(secret.value)) return -1;

    // The secret under the reply key, then sealed to the site server's key: only the site
    // can open it, and only with its copy of "sudatprk.ktd" can it read it.
    Wiped<BlowfishState> cipher;
    {
        Wiped<ReplyKey> reply_key;
        reply_key.value = client_reply_key(*folder);
        if ((blowfish_key_setup(reply_key.value, cipher.value) & 0xFFFF) != 0)
            return fail(VTAPA_REG_REPLY_KEY_SETUP);
    }
    SecretBuffer encrypted(kEncryptedSecretSize);
    if (!encrypted) return -1;
    std::size_t encrypted_length = 0;
    const auto secret_bytes = std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(secret.value.data()), secret.value.size());
    if (blowfish_encrypt_buffer(secret_bytes, encrypted.span(), encrypted_length, cipher.value) !=
            1 ||
        encrypted_length == 0)
        return fail(VTAPA_REG_ENCRYPT_SECRET);
    SecretBuffer sealed(kSealCapacity);
    if (!sealed) return -1;
    const int sealed_length =
        rsa_envelope(encrypted.first(encrypted_length), sealed.span(), 0, server_key.get());
    if (sealed_length < 1) return fail(VTAPA_REG_SEAL_SECRET);

    // Message 3: header, "<client id> " and the Base64 text, encrypted under the session key.
    const std::size_t text_capacity =
        client_id.size() + 1 + base64_encoded_size(std::size_t(sealed_length)) + 1;
    const std::size_t submission_length_max = kHeaderSize + text_capacity;
    SecretBuffer submission(submission_length_max);
    if (!submission) return -1;
    build_header(submission.span().first<kHeaderSize>(), kService, 5, kThird, 0);
    char* text = submission.chars() + kHeaderSize;
    std::memcpy(text, client_id.data(), client_id.size());
    text[client_id.size()] = ' ';
    const std::size_t prefix = client_id.size() + 1;
    const std::size_t encoded =
        base64_encode(sealed.first(std::size_t(sealed_length)),
                      std::span<char>(text + prefix, text_capacity - prefix - 1));
    if (encoded == 0) return fail(VTAPA_REG_ENCODE_SECRET);
    const std::size_t submission_length = kHeaderSize + prefix + encoded;  // zero byte not sent

    if ((blowfish_key_setup(session_key, cipher.value) & 0xFFFF) != 0)
        return fail(VTAPA_REG_SESSION_KEY_SETUP);
    SecretBuffer frame(kFramePrefixSize + submission_length + 8);
    if (!frame) return -1;
    std::size_t frame_body = 0;
    if (blowfish_encrypt_buffer(submission.first(submission_length), frame.from(kFramePrefixSize),
                                frame_body, cipher.value) != 1 ||
        !send_frame(s.get(), frame.span(), frame_body))
        return fail(VTAPA_REG_SEND_SUBMISSION);

    received.wipe();
    n = receive_frame(s.get(), received.span(), kReceiveWaitFlag, 0);
    if (n <= 0) return fail(VTAPA_REG_NO_FINAL_REPLY);
    end_connection(s);

    SecretBuffer final_plain(kReceiveSize);
    if (!final_plain) return -1;
    std::size_t final_length = 0;
    blowfish_decrypt_buffer(reply_body(received.span(), n), final_plain.span(), final_length,
                            cipher.value);
    const auto final_reply = final_plain.first(final_length);
    if (check_header(final_reply, kService, 6, kFourthLimit) != 1)
        return fail(VTAPA_REG_FINAL_HEADER);
    if (!starts_with(final_reply.subspan(kHeaderSize), kSuccess))
        return fail(VTAPA_REG_NOT_SUCCESS);

    const NewSiteRecord record{out.site_id_text(), page, client_id,
                               std::string_view(secret.value.data(), kSharedSecretLength)};
    const AddRecordResult added = add_site_record(*folder, record, *client.key);
    if (added != AddRecordResult::kOk) return fail(add_record_code(added));
    return 0;
}

}  // namespace vtapa

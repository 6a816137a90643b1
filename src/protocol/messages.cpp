// SPDX-License-Identifier: Apache-2.0
// The wire format of authentication (TCP port 7033) and registration (TCP port 7034).
// Integers are unsigned 32-bit little-endian; widths in bytes.
//
//   frame   +--------+--------+---------------------------+
//           | "KTVT" | total  | body (total - 8 bytes)    |
//           |   4    |   4    |                           |
//           +--------+--------+---------------------------+
//           total counts the 8 bytes of the prefix. The frame itself is never encrypted.
//
//   header  +--------+---------+------+-------+--------+--------+
//   (start  | "WAPA" | service | kind | third | fourth | zeros  |
//   of body)|   4    |    4    |  4   |   4   |   4    |   44   |
//           +--------+---------+------+-------+--------+--------+
//           service: 1 authentication, 2 registration, 4 maintenance notice; kind: the step
//           of the exchange; third: 4 (never checked); fourth: 0 from a client, compared
//           with the limit 4 by a client on receipt (above it: the check's third result).
//
// Authentication; "header (s, k)" is a header with service s and kind k.
//   1 client  header (1, 1) | "<client id> <URL>" | 0           the whole body masked
//   2 server  a bare keyword, no header and no zero byte:
//               "WAPA_CLIENT_UNSUPPORTED" 23 | "WAPA_ENABLED" 12 | "WAPA_NO_RECORD" 14
//             or the notice:  header (4, 2) | "WAPA_UNDER_MAINTENANCE" 22 | 0 1
//             or, sealed to the client's key:  header (1, 2) | session key 56   (120)
//   3 client  sealed to the site's key:  header (1, 3) | session key 56 | " <URL>"
//   4 server  under the session key:  header 64 (not examined) | payload:
//               status 1   a digit; only "1" lets the answer count
//               separator 1  any byte
//               answer     "null" 4 | "badpassword" 11 | the secret and its zero byte
//                          under the reply key                       (68 bytes at least)
//
// Registration
//   1 client  header (2, 1) | the public key blob as stored           the whole body masked
//   2 server  sealed to that key: header (2, 2) | client id 38 | separator 1 | session key
//             56 (159; the id at 64..101, the key at 103..158; a client takes 120)
//   3 client  under the session key: header (2, 5) | "<client id> " | Base64 text, no zero
//             byte; the text's bytes are sealed to the site's key and open to the secret
//             and its zero byte under the reply key
//   4 server  under the session key: header (2, 6) | "SUCCESS" 7
//
// Each message's writer and reader sit together below, in the order of the exchange.
#include "protocol/messages.h"

#include <algorithm>
#include <cstring>

#include "base/bytes.h"
#include "base/cursor.h"
#include "crypto/base64.h"

namespace vtapa {
namespace {

constexpr std::string_view kFrameMagic = "KTVT";
constexpr std::string_view kHeaderMagic = "WAPA";
constexpr std::size_t kHeaderFieldsSize = 20;  // the magic and the four fields

constexpr std::string_view kClientUnsupportedText = "WAPA_CLIENT_UNSUPPORTED";
constexpr std::string_view kEnabledText = "WAPA_ENABLED";
constexpr std::string_view kNoRecordText = "WAPA_NO_RECORD";
// The notice keyword with its zero byte, as both ends compare and send it.
constexpr std::string_view kMaintenanceText{"WAPA_UNDER_MAINTENANCE\0", 23};
constexpr std::string_view kNullText = "null";
constexpr std::string_view kBadPasswordText = "badpassword";
constexpr std::string_view kSuccessText = "SUCCESS";

constexpr std::size_t kStatusOffset = kHeaderSize;      // in the last authentication reply
constexpr std::size_t kAnswerOffset = kHeaderSize + 2;  // after the status and separator
constexpr std::size_t kIssueIdOffset = kHeaderSize;     // 64
constexpr std::size_t kIssueKeyOffset = kHeaderSize + kClientIdLength + 1;  // 103

bool starts_with(std::span<const std::uint8_t> data, std::string_view text) {
    return data.size() >= text.size() && std::memcmp(data.data(), text.data(), text.size()) == 0;
}

void write_header(ByteWriter& w, std::uint32_t service, std::uint32_t kind, std::uint32_t third,
                  std::uint32_t fourth) {
    w.text(kHeaderMagic);
    w.u32le(service);
    w.u32le(kind);
    w.u32le(third);
    w.u32le(fourth);
    w.zeros(kHeaderSize - kHeaderFieldsSize);
}

void write_header(ByteWriter& w, MessageType type, std::uint32_t fourth) {
    write_header(w, type.service, type.kind, kThirdField, fourth);
}

// The text of a body after its header, up to its first zero byte. The body holds a header.
std::string_view text_after_header(std::span<const std::uint8_t> body) {
    std::string_view text = as_text(body.subspan(kHeaderSize));
    return text.substr(0, text.find('\0'));
}

}  // namespace

// ---- frame ----

std::array<std::uint8_t, kFramePrefixSize> frame_prefix(std::uint32_t total) {
    std::array<std::uint8_t, kFramePrefixSize> prefix{};
    ByteWriter w(prefix);
    w.text(kFrameMagic);
    w.u32le(total);
    return prefix;
}

bool write_frame_prefix(std::span<std::uint8_t> frame, std::size_t body_length) {
    if (frame.size() < kFramePrefixSize || body_length > UINT32_MAX - kFramePrefixSize)
        return false;
    const auto prefix = frame_prefix(std::uint32_t(body_length + kFramePrefixSize));
    std::copy(prefix.begin(), prefix.end(), frame.begin());
    return true;
}

std::optional<std::uint32_t> frame_total(std::span<const std::uint8_t> bytes) {
    Cursor in(bytes);
    auto magic = in.bytes(kFrameMagic.size());
    if (!magic || as_text(*magic) != kFrameMagic) return std::nullopt;
    return in.u32le();
}

std::vector<std::uint8_t> framed(std::span<const std::uint8_t> body) {
    if (body.size() > UINT32_MAX - kFramePrefixSize) return {};
    ByteWriter w(kFramePrefixSize + body.size());
    w.text(kFrameMagic);
    const ByteWriter::Field total = w.reserve_u32le();
    w.bytes(body);
    w.fill_u32le(total, std::uint32_t(w.size()));  // the prefix counted
    return w.take();
}

std::span<std::uint8_t> reply_body(std::span<std::uint8_t> buffer, int result) {
    if (result <= 0) return {};
    const std::size_t count = std::min(std::size_t(result), buffer.size());
    const std::optional<std::uint32_t> total = frame_total(buffer);
    if (!total) return buffer.first(count);
    // A whole frame gives its body length; every other result counts the prefix as well.
    // The body is never taken past the buffer, whatever the prefix declares.
    if (*total >= kFramePrefixSize && count == *total - kFramePrefixSize &&
        count <= buffer.size() - kFramePrefixSize)
        return buffer.subspan(kFramePrefixSize, count);
    if (count <= kFramePrefixSize) return {};
    return buffer.subspan(kFramePrefixSize, count - kFramePrefixSize);
}

// ---- header ----

void build_header(std::span<std::uint8_t, kHeaderSize> header, std::uint32_t service,
                  std::uint32_t kind, std::uint32_t third, std::uint32_t fourth) {
    ByteWriter w(header);
    write_header(w, service, kind, third, fourth);
}

HeaderCheck check_header(std::span<const std::uint8_t> body, std::uint32_t service,
                         std::uint32_t kind, std::uint32_t limit) {
    if (body.size() < kHeaderSize) return HeaderCheck::kOther;
    Cursor in(body);
    auto magic = in.bytes(kHeaderMagic.size());
    if (as_text(*magic) != kHeaderMagic) return HeaderCheck::kOther;
    const std::uint32_t got_service = *in.u32le();
    const std::uint32_t got_kind = *in.u32le();
    in.skip(4);  // the third field
    const std::uint32_t fourth = *in.u32le();
    if (got_service != service || got_kind != kind) return HeaderCheck::kOther;
    return limit < fourth ? HeaderCheck::kOverLimit : HeaderCheck::kFits;
}

HeaderCheck check_header(std::span<const std::uint8_t> body, MessageType type,
                         std::uint32_t limit) {
    return check_header(body, type.service, type.kind, limit);
}

// ---- authentication, message 1 ----

void write_authentication_request(ByteWriter& w, std::string_view client_id, std::string_view url) {
    write_header(w, kAuthenticationRequest, 0);
    w.text(client_id);
    w.u8(' ');
    w.text(url);
    w.u8(0);  // counted: the server reads the text up to it
}

Parsed<AuthenticationRequest> read_authentication_request(std::span<const std::uint8_t> body) {
    if (check_header(body, kAuthenticationRequest, kAnyFourth) == HeaderCheck::kOther)
        return {std::nullopt, "not an authentication request"};
    const std::string_view text = text_after_header(body);
    const std::size_t blank = text.find(' ');
    if (blank == std::string_view::npos) return {std::nullopt, "no client identifier and URL"};
    return {AuthenticationRequest{text.substr(0, blank), text.substr(blank + 1)}};
}

// ---- authentication, message 2 ----

std::span<const std::uint8_t> keyword_bytes(Keyword keyword) {
    switch (keyword) {
        case Keyword::kClientUnsupported:
            return as_bytes(kClientUnsupportedText);
        case Keyword::kEnabled:
            return as_bytes(kEnabledText);
        case Keyword::kNoRecord:
            break;
    }
    return as_bytes(kNoRecordText);
}

void write_maintenance_notice(ByteWriter& w, std::uint32_t fourth) {
    write_header(w, kMaintenanceNotice, fourth);
    w.text(kMaintenanceText);
}

void write_session_key_message(ByteWriter& w, std::uint32_t kind, std::uint32_t fourth,
                               std::span<const std::uint8_t, kSessionKeyLength> session_key) {
    write_header(w, {kAuthenticationService, kind}, fourth);
    w.bytes(session_key);
}

FirstReply classify_first_reply(std::span<const std::uint8_t> reply) {
    if (starts_with(reply, kClientUnsupportedText)) return FirstReply::kClientUnsupported;
    if (starts_with(reply, kEnabledText)) return FirstReply::kEnabled;
    if (starts_with(reply, kNoRecordText)) return FirstReply::kNoRecord;
    if (reply.size() >= kHeaderSize + kMaintenanceText.size() &&
        check_header(reply, kMaintenanceNotice, kFourthLimit) != HeaderCheck::kOther &&
        starts_with(reply.subspan(kHeaderSize), kMaintenanceText))
        return FirstReply::kMaintenance;
    return FirstReply::kSealed;
}

std::optional<std::span<const std::uint8_t>> read_session_key_message(
    std::span<const std::uint8_t> opened) {
    if (opened.size() < kSessionKeyMessageSize ||
        check_header(opened, kAuthenticationSessionKey, kFourthLimit) == HeaderCheck::kOther)
        return std::nullopt;
    return opened.subspan(kHeaderSize, kSessionKeyLength);
}

// ---- authentication, message 3 ----

void write_authentication_confirmation(ByteWriter& w, std::span<const std::uint8_t> session_key,
                                       std::string_view url) {
    write_header(w, kAuthenticationConfirmation, 0);
    w.bytes(session_key);
    w.u8(' ');
    w.text(url);
}

Parsed<std::span<const std::uint8_t>> read_authentication_confirmation(
    std::span<const std::uint8_t> opened) {
    if (opened.size() < kSessionKeyMessageSize ||
        check_header(opened, kAuthenticationConfirmation, kAnyFourth) == HeaderCheck::kOther)
        return {std::nullopt, "not an authentication confirmation"};
    return {opened.subspan(kHeaderSize, kSessionKeyLength)};
}

// ---- authentication, message 4 ----

void write_authentication_answer(ByteWriter& w, std::uint32_t kind, std::uint32_t fourth,
                                 char status, Answer answer,
                                 std::span<const std::uint8_t> encrypted_secret) {
    write_header(w, {kAuthenticationService, kind}, fourth);
    w.u8(std::uint8_t(status));
    w.u8(' ');
    switch (answer) {
        case Answer::kNull:
            w.text(kNullText);
            break;
        case Answer::kBadPassword:
            w.text(kBadPasswordText);
            break;
        case Answer::kSecret:
            w.bytes(encrypted_secret);
            break;
    }
}

std::optional<AuthenticationAnswer> read_authentication_answer(std::span<std::uint8_t> plain) {
    if (plain.size() < kAnswerMinSize) return std::nullopt;
    AuthenticationAnswer out;
    out.status_one = plain[kStatusOffset] == '1';
    out.encrypted_secret = plain.subspan(kAnswerOffset);
    if (starts_with(out.encrypted_secret, kNullText))
        out.answer = Answer::kNull;
    else if (starts_with(out.encrypted_secret, kBadPasswordText))
        out.answer = Answer::kBadPassword;
    return out;
}

// ---- registration, message 1 ----

void write_registration_request(ByteWriter& w, std::span<const std::uint8_t> public_blob) {
    write_header(w, kRegistrationRequest, 0);
    w.bytes(public_blob);
}

Parsed<std::span<const std::uint8_t>> read_registration_request(
    std::span<const std::uint8_t> body) {
    if (check_header(body, kRegistrationRequest, kAnyFourth) == HeaderCheck::kOther)
        return {std::nullopt, "not a registration request"};
    return {body.subspan(kHeaderSize)};
}

// ---- registration, message 2 ----

void write_registration_issue(ByteWriter& w, std::uint32_t kind, std::uint32_t fourth,
                              std::string_view client_id,
                              std::span<const std::uint8_t, kSessionKeyLength> session_key) {
    write_header(w, {kRegistrationService, kind}, fourth);
    w.text(client_id.substr(0, kClientIdLength));
    w.zeros(kClientIdLength - std::min(client_id.size(), kClientIdLength));
    w.u8(' ');
    w.bytes(session_key);
}

bool read_registration_issue(std::span<const std::uint8_t> opened, std::string& client_id,
                             std::span<std::uint8_t, kSessionKeyLength> session_key) {
    if (opened.size() < kSessionKeyMessageSize ||
        check_header(opened, kRegistrationIssue, kFourthLimit) != HeaderCheck::kFits)
        return false;
    // 120 bytes hold the whole identifier; the key may be cut short.
    const std::string_view id = as_text(opened.subspan(kIssueIdOffset, kClientIdLength));
    client_id.assign(id.substr(0, id.find('\0')));
    const auto key = opened.subspan(kIssueKeyOffset);
    const std::size_t present = std::min(key.size(), kSessionKeyLength);
    std::fill(session_key.begin(), session_key.end(), std::uint8_t(0));
    std::copy_n(key.begin(), present, session_key.begin());
    return true;
}

// ---- registration, message 3 ----

void write_registration_submission(ByteWriter& w, std::string_view client_id,
                                   std::span<const std::uint8_t> sealed_secret) {
    write_header(w, kRegistrationSubmission, 0);
    w.text(client_id);
    w.u8(' ');
    const std::size_t size = base64_encoded_size(sealed_secret.size());
    const auto text = w.room(size);
    if (text.empty() ||
        base64_encode(sealed_secret,
                      std::span<char>(reinterpret_cast<char*>(text.data()), text.size())) != size)
        w.fail();
}

Parsed<std::string_view> read_registration_submission(std::span<const std::uint8_t> plain,
                                                      std::string_view client_id) {
    if (check_header(plain, kRegistrationSubmission, kAnyFourth) == HeaderCheck::kOther)
        return {std::nullopt, "not a registration submission"};
    const std::string_view text = text_after_header(plain);
    if (text.size() <= client_id.size() + 1 || text.substr(0, client_id.size()) != client_id ||
        text[client_id.size()] != ' ')
        return {std::nullopt, "message 3 names another client identifier"};
    return {text.substr(client_id.size() + 1)};
}

// ---- registration, message 4 ----

void write_registration_result(ByteWriter& w, std::uint32_t kind, std::uint32_t fourth,
                               std::optional<std::string_view> text) {
    write_header(w, {kRegistrationService, kind}, fourth);
    w.text(text ? *text : kSuccessText);
}

RegistrationResult read_registration_result(std::span<const std::uint8_t> plain) {
    if (check_header(plain, kRegistrationResult, kFourthLimit) != HeaderCheck::kFits)
        return RegistrationResult::kOtherHeader;
    if (!starts_with(plain.subspan(kHeaderSize), kSuccessText))
        return RegistrationResult::kNotSuccess;
    return RegistrationResult::kSuccess;
}

}  // namespace vtapa

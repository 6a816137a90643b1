// SPDX-License-Identifier: Apache-2.0
#include "update/update_trust.h"

#include <cerrno>
#include <cstring>

#include "base/bytes.h"
#include "base/cursor.h"
#include "base/file_layer.h"
#include "crypto/base64.h"
#include "settings/data_folder.h"

namespace vtapa {
namespace {

// Turns trust file text into a list of distinct Ed25519 keys and writes a key back as such a line.
// read_trust_file loads the file and sorts the outcome into absent, unusable or holding keys;
// parse_trust_text splits each line with words_of and accepts the whole text or nothing.
constexpr std::string_view kAlgorithm = "ed25519";

// The words are views into line, so they are valid only as long as the text behind it.
std::vector<std::string_view> words_of(std::string_view line) {
    std::vector<std::string_view> words;
    Cursor in(as_bytes(line));
    while (const std::optional<std::string_view> word = in.token(" \t\r")) words.push_back(*word);
    return words;
}

}  // namespace

std::string trust_line(const Ed25519PublicKey& key) {
    char text[base64_encoded_size(kEd25519PublicKeySize)];
    const std::size_t n = base64_encode(key, text);
    return std::string(kAlgorithm) + " " + std::string(text, n) + " " + ed25519_key_id(key);
}

// Keys gather in a local list and reach out only after the last line has passed, so one bad line
// late in the text leaves out empty.
bool parse_trust_text(std::string_view text, TrustedKeys& out, std::string& error) {
    out.clear();
    TrustedKeys keys;
    std::size_t line_no = 0;
    Cursor lines(as_bytes(text));
    while (const std::optional<std::string_view> line = lines.line()) {
        ++line_no;
        const auto words = words_of(*line);
        if (words.empty() || words[0].front() == '#') continue;
        const std::string where = "line " + std::to_string(line_no) + ": ";
        if (words[0] != kAlgorithm || words.size() < 2 || words.size() > 3) {
            error = where + "not \"ed25519 BASE64 [KEY-ID]\"";
            return false;
        }
        TrustedKey k;
        std::uint8_t raw[base64_encoded_size(kEd25519PublicKeySize) / 4 * 3] = {};
        // The length is checked before decoding: 44 characters decode to at most 44 / 4 * 3 = 33
        // bytes, which is what raw holds, and exactly 32 must come out.
        if (words[1].size() != base64_encoded_size(kEd25519PublicKeySize) ||
            base64_decode(words[1], raw) != kEd25519PublicKeySize) {
            error = where + "the key is not Base64 of 32 bytes";
            return false;
        }
        std::memcpy(k.key.data(), raw, k.key.size());
        k.id = ed25519_key_id(k.key);
        if (k.id.empty()) {
            error = where + "no identifier could be made for the key";
            return false;
        }
        if (words.size() == 3 && words[2] != k.id) {
            error = where + "the key's identifier is " + k.id + ", not " + std::string(words[2]);
            return false;
        }
        for (const TrustedKey& other : keys) {
            if (other.id == k.id) {
                error = where + "key " + k.id + " is listed twice";
                return false;
            }
        }
        // Checked before adding, so 32 keys pass and a 33rd distinct one fails the whole text.
        if (keys.size() == kMaxTrustedKeys) {
            error = "more than " + std::to_string(kMaxTrustedKeys) + " keys";
            return false;
        }
        keys.push_back(std::move(k));
    }
    if (keys.empty()) {
        error = "it holds no key";
        return false;
    }
    out = std::move(keys);
    return true;
}

TrustFile read_trust_file() {
    TrustFile t;
    t.path = library_folder() + kTrustFile;
    // Cleared so that an ENOENT left by an earlier call cannot make a failed read pass for a
    // missing file.
    errno = 0;
    // One byte beyond the limit is asked for, so an oversized file shows as 16385 bytes instead of
    // passing as cut text.
    auto bytes = read_regular_file(t.path, kTrustFileLimit + 1, Links::kFollowed);
    if (!bytes) {
        if (errno == ENOENT) return t;
        t.state = TrustState::kUnusable;
        t.error = std::string("it cannot be read (") + std::strerror(errno) + ")";
        return t;
    }
    if (bytes->size() > kTrustFileLimit) {
        t.state = TrustState::kUnusable;
        t.error = "it is larger than " + std::to_string(kTrustFileLimit) + " bytes";
        return t;
    }
    t.state = parse_trust_text(as_text(*bytes), t.keys, t.error) ? TrustState::kKeys
                                                                 : TrustState::kUnusable;
    return t;
}

}  // namespace vtapa

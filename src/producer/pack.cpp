// SPDX-License-Identifier: Apache-2.0
// The producer of the data files. The record layouts are those the library's lookups walk
// (src/directory/server_directory.cpp, p2g_site_list.cpp); the encodings are in
// src/directory/data_file.cpp and intranet_key.cpp. Here: the checks that make every
// record read back, and the two small files of the update run.
//
// "sudatcfg.ktd", the update server list, whole file XORed with the message mask:
//   word word            two leading words, not examined
//   HOST1                line 1: the primary server's host (at most 127 characters)
//   HOST2                line 2: the secondary server's host
//   [PREFIX1]            line 3: the primary server's path prefix (default "/serverlist/")
//   [PREFIX2]            line 4: the secondary server's path prefix
//   1 to 511 bytes in all; a prefix leaves room for a 13-character remote name in 511.
//
// A version record: 4 bytes, the version little-endian.
#include "producer/pack.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstring>

#include "base/byte_writer.h"
#include "base/bytes.h"
#include "base/cursor.h"
#include "base/number_text.h"
#include "crypto/base64.h"
#include "crypto/key_blob.h"
#include "crypto/message_mask.h"
#include "directory/data_file.h"
#include "directory/server_directory.h"
#include "directory/url.h"
#include "protocol/reply_key.h"
#include "update/server_list.h"

namespace vtapa::site {
namespace {

constexpr std::size_t kCountMaxLength = 4;
constexpr const char* kConfigLeadingWords = "vtapa servers";
// The longest host of a directory record the producer checks.
constexpr std::size_t kHostMaxLength = 127;

std::vector<std::string_view> split_tokens(std::string_view line) {
    std::vector<std::string_view> out;
    TokenReader tr(line);
    while (auto t = tr.next()) out.push_back(*t);
    return out;
}

bool all_digits(std::string_view t) {
    return read_number_prefix(t, Digits::kDecimal).length == t.size() && !t.empty();
}

// Four decimal parts of 0 to 255, each of one to three digits: the only address texts the
// producer writes.
bool is_dotted_quad(std::string_view t) {
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (t.empty() || t.front() != '.') return false;
            t.remove_prefix(1);
        }
        const NumberPrefix n = read_number_prefix(t.substr(0, 3), Digits::kDecimal);
        if (n.length == 0 || n.magnitude > 255) return false;
        t.remove_prefix(n.length);
    }
    return t.empty();
}

std::string quoted(std::string_view t) {
    constexpr std::size_t kShown = 40;
    std::string s = "\"";
    s.append(t.substr(0, kShown));
    if (t.size() > kShown) s += "...";
    return s + "\"";
}

// Whether text is what the library decodes into a server key: Base64 (a multiple of four
// characters of its alphabet) of a public key blob.
bool is_server_key(std::string_view text) {
    if (text.empty() || text.size() % 4 != 0) return false;
    std::vector<std::uint8_t> blob(text.size() / 4 * 3);
    const std::size_t n = base64_decode(text, blob);
    RsaKeyPtr key;
    return n > 0 && decode_public_blob(std::span(blob).first(n), key) == 1;
}

// Empty when tokens form one record of the layout; otherwise what is wrong.
std::string check_record(const std::vector<std::string_view>& tok, bool with_site_info, bool urls) {
    std::size_t i = 0;
    auto take = [&]() -> std::optional<std::string_view> {
        if (i >= tok.size()) return std::nullopt;
        return tok[i++];
    };
    auto id = take();
    if (!id || id->size() < kBracedGuidLength)
        return "the site identifier must have at least 38 characters";
    if (id->size() >= kSiteIdSize) return "the site identifier is longer than 1023 characters";
    auto key = take();
    if (!key) return urls ? "the second field is missing" : "the server key text is missing";
    if (!urls && key->size() >= kKeyTextSize)
        return "the server key text is longer than 9999 characters";
    if (with_site_info) {
        auto info = take();
        if (!info) return "the site information is missing";
        if (info->size() >= kSiteInfoSize)
            return "the site information is longer than 4095 characters";
    }
    auto ranges = take();
    if (!ranges || ranges->size() > kCountMaxLength || !all_digits(*ranges) ||
        count_value(*ranges) == 0)
        return "the range count must be a number of 1 to 4 digits, not 0" +
               (ranges ? " (found " + quoted(*ranges) + ")" : std::string());
    long r = count_value(*ranges);
    for (long k = 0; k < 2 * r; ++k) {
        auto a = take();
        if (!a) return "fewer address ranges than the range count says";
        if (!is_dotted_quad(*a))
            return (k % 2 ? "mask " : "address ") + quoted(*a) + " is not a dotted IPv4 text";
    }
    auto names = take();
    const char* what = urls ? "URL" : "name";
    if (!names || names->size() > kCountMaxLength || !all_digits(*names) ||
        count_value(*names) == 0)
        return std::string("the ") + what +
               " count must be a number of 1 to 4 digits, not 0 (a count of 0 ends every "
               "lookup that reaches the record)" +
               (names ? " (found " + quoted(*names) + ")" : std::string());
    long m = count_value(*names);
    for (long k = 0; k < m; ++k) {
        auto n = take();
        if (!n) return std::string("fewer ") + what + "s than the " + what + " count says";
        if (urls) {
            char host[kHostMaxLength + 2] = {};
            url_host(*n, host, kHostMaxLength + 1);
            if (n->find("://") == std::string_view::npos || host[0] == '\0')
                return "site URL " + quoted(*n) + " has no scheme and host";
        }
    }
    if (i != tok.size())
        return "tokens after the last " + std::string(what) + ": " + quoted(tok[i]) +
               " (the counts do not match the record)";
    return {};
}

}  // namespace

std::optional<std::vector<std::uint8_t>> pack_records(RecordKind kind, std::string_view records,
                                                      PackForm form, const MessageMask& mask,
                                                      const DataFileKey& key, PackError& error) {
    if (kind == RecordKind::kIntranet && form == PackForm::kMasked) {
        error.message = "an intranet directory is always encrypted";
        return std::nullopt;
    }
    if (records.find('\0') != std::string_view::npos) {
        error.message = "the records hold a zero byte, where the library's reading stops";
        return std::nullopt;
    }
    const bool urls = kind == RecordKind::kP2gList;
    // A public directory may be written with or without the site information; the version
    // record "kt.ini" tells the library which, so all records must agree.
    const bool info_optional = kind == RecordKind::kDirectory;
    bool may_have_info = true;
    bool may_lack_info = info_optional;

    std::string text;
    std::size_t line_no = 0;
    std::size_t count = 0;
    std::string_view first_id;
    Cursor lines(as_bytes(records));
    while (const std::optional<std::string_view> line = lines.line()) {
        ++line_no;
        auto tokens = split_tokens(*line);
        if (tokens.empty() || tokens[0].front() == '#') continue;

        const std::string where = "line " + std::to_string(line_no) + ": ";
        // Every lookup that finds a record with a key that does not decode fails.
        if (!urls && tokens.size() >= 2 && tokens[1].size() < kKeyTextSize &&
            !is_server_key(tokens[1])) {
            error.message = where + "the server key " + quoted(tokens[1]) +
                            " is not Base64 of a public key blob (see: vtapa site keygen)";
            return std::nullopt;
        }
        std::string with = check_record(tokens, true, urls);
        std::string without = info_optional ? check_record(tokens, false, urls) : "-";
        if (!with.empty() && !without.empty()) {
            error.message = where + (info_optional ? "not a record with site information (" + with +
                                                         ") nor without it (" + without + ")"
                                                   : with);
            return std::nullopt;
        }
        bool next_with = may_have_info && with.empty();
        bool next_without = may_lack_info && without.empty();
        if (!next_with && !next_without) {
            error.message = where +
                            "the records mix the layouts with and without site "
                            "information";
            return std::nullopt;
        }
        may_have_info = next_with;
        may_lack_info = next_without;
        if (count == 0) first_id = tokens[0];
        for (std::size_t k = 0; k < tokens.size(); ++k) {
            if (k) text += ' ';
            text.append(tokens[k]);
        }
        text += '\n';
        ++count;
    }
    if (count == 0) {
        error.message = "no records";
        return std::nullopt;
    }

    std::vector<std::uint8_t> out;
    if (form == PackForm::kMasked) {
        // The reader tells the forms apart by the first token: it must be a braced GUID.
        if (!is_braced_guid(first_id)) {
            error.message = "a masked file must begin with a braced GUID as site identifier";
            return std::nullopt;
        }
        out = encode_masked(text, mask);
    } else {
        out = encode_encrypted(text, key);
        if (out.empty()) {
            error.message = "the text could not be encrypted";
            return std::nullopt;
        }
    }
    if (out.size() >= kDataFileReadLimit) {
        error.message = "the file would be " + std::to_string(out.size()) +
                        " bytes; the library reads data files of less than 1 MiB";
        return std::nullopt;
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> pack_intranet_key(const IntranetKey& key,
                                                           std::string_view key_text,
                                                           PackError& error) {
    auto out = encode_intranet_key(key, key_text);
    if (out.empty()) {
        error.message = "no random bytes for the key file";
        return std::nullopt;
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> pack_server_config(
    std::string_view host1, std::string_view host2, std::optional<std::string_view> prefix1,
    std::optional<std::string_view> prefix2, const MessageMask& mask, PackError& error) {
    auto one_word = [](std::string_view w) {
        if (w.empty()) return false;
        for (char c : w)
            if (is_token_separator(c) || c == '\0') return false;
        return true;
    };
    for (std::string_view h : {host1, host2}) {
        if (!one_word(h) || h.size() > kMaxHostLength) {
            error.message = "host " + quoted(h) + " must be one word of 1 to 127 characters";
            return std::nullopt;
        }
    }
    if (prefix2 && !prefix1) {
        error.message = "the secondary server's prefix needs the primary server's";
        return std::nullopt;
    }
    for (const auto& p : {prefix1, prefix2}) {
        if (p && (!one_word(*p) || p->size() > kMaxPathPrefix)) {
            error.message = "path prefix " + quoted(*p) + " must be one word of 1 to " +
                            std::to_string(kMaxPathPrefix) + " characters";
            return std::nullopt;
        }
    }
    std::string text = kConfigLeadingWords;
    text += '\n';
    for (auto w : {std::optional<std::string_view>(host1), std::optional<std::string_view>(host2),
                   prefix1, prefix2}) {
        if (!w) continue;
        text.append(*w);
        text += '\n';
    }
    if (text.size() > kMaxServerListSize) {
        error.message = "the server list would be " + std::to_string(text.size()) +
                        " bytes; at most 511 are read";
        return std::nullopt;
    }
    return encode_masked(text, mask);
}

std::vector<std::uint8_t> pack_version(std::uint32_t version) {
    ByteWriter w(4);
    w.u32le(version);
    return w.take();
}

std::vector<std::uint8_t> pack_reply_key_file() {
    std::uint8_t r[4];
    if (RAND_bytes(r, sizeof r) != 1) return {};
    std::size_t size =
        kReplyKeyFileSmallest + load_u32le(r) % (kReplyKeyFileLimit - kReplyKeyFileSmallest);
    std::vector<std::uint8_t> out(size);
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) return {};
    return out;
}

}  // namespace vtapa::site

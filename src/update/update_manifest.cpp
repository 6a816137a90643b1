// SPDX-License-Identifier: Apache-2.0
#include "update/update_manifest.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "base/bytes.h"
#include "base/calendar.h"
#include "base/cursor.h"
#include "base/number_text.h"
#include "crypto/base64.h"
#include "update/server_list.h"

namespace vtapa {
namespace {

// Both texts are shared by the writer and the parser. The header keeps its newline, so comparing
// the prefix also proves that the first line ends there, and it belongs to the signed part.
constexpr std::string_view kHeader = "vtapa-update-manifest 1\n";
constexpr std::string_view kSignatureTag = "signature ";

bool name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

// With no blank or line end among the permitted characters, a name stays one word of its "file"
// line, and with no slash, backslash or colon it cannot carry a path separator or a drive.
bool valid_name(std::string_view name) {
    if (name.empty() || name.size() > kMaxRemoteName) return false;
    for (char c : name)
        if (!name_char(c)) return false;
    return true;
}

bool valid_key_id(std::string_view id) {
    std::uint8_t raw[kKeyIdLength / 2];
    for (char c : id)
        if (c >= 'A' && c <= 'F') return false;  // written in lower case only
    return hex_bytes(id, raw);
}

// The words of one line, split at single blanks.
std::vector<std::string_view> words_of(std::string_view line) {
    // Two blanks in a row give an empty word between them and an empty line gives one empty word,
    // so the word counts in parse_manifest refuse both. The views point into the line's own bytes.
    std::vector<std::string_view> words;
    for (;;) {
        const std::size_t blank = line.find(' ');
        words.push_back(line.substr(0, blank));
        if (blank == std::string_view::npos) return words;
        line.remove_prefix(blank + 1);
    }
}

}  // namespace

const PublishedFile* find_published_file(std::string_view remote) {
    for (const PublishedFile& f : kPublishedFiles)
        if (remote == f.remote) return &f;
    return nullptr;
}

// The comparison is case-sensitive. The pointer goes into files and is good only until that vector
// changes.
const ManifestEntry* UpdateManifest::find(std::string_view name) const {
    for (const ManifestEntry& e : files)
        if (e.name == name) return &e;
    return nullptr;
}

// The factor 1000 turns seconds into the milliseconds rfc3339_utc takes. The result must keep the
// 20-character form that parse_manifest_time accepts, or a manifest would not read back.
std::string manifest_time_text(std::int64_t seconds) {
    return rfc3339_utc(seconds * 1000, Rfc3339::kSeconds);
}

std::optional<std::int64_t> parse_manifest_time(std::string_view text) {
    // YYYY-MM-DDTHH:MM:SSZ
    if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
        text[13] != ':' || text[16] != ':' || text[19] != 'Z')
        return std::nullopt;
    auto field = [&](std::size_t at, std::size_t n) {
        return read_number(text.substr(at, n), Digits::kDecimal);
    };
    auto y = field(0, 4), mo = field(5, 2), d = field(8, 2), h = field(11, 2), mi = field(14, 2),
         s = field(17, 2);
    // The month is checked before days_in_month uses it. 2023-02-29 is refused because 29 is above
    // 28, and a leap second written as 60 is refused too.
    if (!y || !mo || !d || !h || !mi || !s || *mo < 1 || *mo > 12 || *d < 1 ||
        *d > days_in_month(std::int64_t(*y), unsigned(*mo)) || *h > 23 || *mi > 59 || *s > 59)
        return std::nullopt;
    const std::int64_t days = days_from_civil(std::int64_t(*y), unsigned(*mo), unsigned(*d));
    // 1970-01-02T00:00:01Z is day 1, so it gives 1 * 86400 + 1 = 86401.
    return days * 86400 + std::int64_t(*h * 3600 + *mi * 60 + *s);
}

// Builds the exact bytes that are signed, and parse_manifest uses it again to check a file's form.
// An empty result means the manifest was refused, so a caller must test for it before signing.
std::string manifest_signed_text(const UpdateManifest& m) {
    if (m.sequence == 0 || m.sequence > kMaxSequence || !valid_key_id(m.key_id)) return {};
    std::string text(kHeader);
    // snprintf cuts a longer line without a failure here, so a new or wider field needs its length
    // checked against this size.
    char line[160];
    std::snprintf(line, sizeof line, "sequence %" PRIu64 "\ncreated %s\nkey %s\n", m.sequence,
                  manifest_time_text(m.created).c_str(), m.key_id.c_str());
    text += line;
    for (std::size_t i = 0; i < m.files.size(); ++i) {
        const ManifestEntry& e = m.files[i];
        if (!valid_name(e.name)) return {};
        for (std::size_t k = 0; k < i; ++k)
            if (m.files[k].name == e.name) return {};
        // The version is padded to eight upper-case digits: 0x2000A is written as 0x0002000A. Any
        // other spelling fails the read-back in parse_manifest.
        std::snprintf(line, sizeof line, "file %s 0x%08" PRIX32 " %" PRIu64 " %s\n", e.name.c_str(),
                      e.version, e.size, hex_text(e.digest).c_str());
        text += line;
    }
    return text;
}

// The signature line follows the signed text directly, so that text must already end with its
// newline. An empty text gives a file parse_manifest refuses, since no line precedes the
// signature.
std::string manifest_file(std::string_view signed_text, const Ed25519Signature& signature) {
    char b64[base64_encoded_size(kEd25519SignatureSize)];
    const std::size_t n = base64_encode(signature, b64);
    std::string file(signed_text);
    file += kSignatureTag;
    file.append(b64, n);
    file += '\n';
    return file;
}

std::optional<ParsedManifest> parse_manifest(std::span<const std::uint8_t> bytes) {
    const std::string_view file = as_text(bytes);
    if (file.size() > kManifestLimit || file.empty() || file.back() != '\n') return std::nullopt;
    // The signature is the last line.
    const std::size_t last = file.rfind('\n', file.size() - 2);
    if (last == std::string_view::npos) return std::nullopt;
    ParsedManifest out;
    // The newline before the signature line counts as signed, just as manifest_signed_text ends
    // its last line.
    out.signed_length = last + 1;
    // For a file of a single newline this length wraps round, but substr clips it to an empty
    // view, which the tag test then refuses.
    std::string_view sig = file.substr(out.signed_length, file.size() - 1 - out.signed_length);
    if (sig.substr(0, kSignatureTag.size()) != kSignatureTag) return std::nullopt;
    sig.remove_prefix(kSignatureTag.size());
    // The 64 signature bytes take 88 characters, and 88 / 4 * 3 gives 66 bytes, room for the last
    // group without its padding. Only the first 64 are copied.
    std::uint8_t raw[base64_encoded_size(kEd25519SignatureSize) / 4 * 3] = {};
    if (sig.size() != base64_encoded_size(kEd25519SignatureSize) ||
        base64_decode(sig, raw) != kEd25519SignatureSize)
        return std::nullopt;
    std::memcpy(out.signature.data(), raw, out.signature.size());

    std::string_view text = file.substr(0, out.signed_length);
    if (text.substr(0, kHeader.size()) != kHeader) return std::nullopt;
    text.remove_prefix(kHeader.size());
    UpdateManifest& m = out.manifest;
    int line_no = 0;
    Cursor lines(as_bytes(text));
    while (const std::optional<std::string_view> line = lines.piece("\n")) {
        const auto w = words_of(*line);
        ++line_no;
        // The line number fixes the order: sequence, created, key, then files. A line that is out
        // of place, repeated or unknown reaches the final else and refuses the whole manifest.
        if (line_no == 1 && w.size() == 2 && w[0] == "sequence") {
            auto n = read_number(w[1], Digits::kDecimal, kMaxSequence);
            if (!n) return std::nullopt;
            m.sequence = *n;
        } else if (line_no == 2 && w.size() == 2 && w[0] == "created") {
            auto t = parse_manifest_time(w[1]);
            if (!t) return std::nullopt;
            m.created = *t;
        } else if (line_no == 3 && w.size() == 2 && w[0] == "key") {
            // Taken unchecked here, like a sequence of 0 or a bad file name: manifest_signed_text
            // returns an empty text for these, and the comparison after the loop fails.
            m.key_id = std::string(w[1]);
        } else if (line_no > 3 && w.size() == 5 && w[0] == "file") {
            ManifestEntry e;
            e.name = std::string(w[1]);
            auto version = w[2].substr(0, 2) == "0x"
                               ? read_number(w[2].substr(2), Digits::kHex, 0xFFFFFFFFu)
                               : std::nullopt;
            auto size = read_number(w[3], Digits::kDecimal);
            if (!version || !size || !hex_bytes(w[4], e.digest)) return std::nullopt;
            e.version = static_cast<std::uint32_t>(*version);
            e.size = *size;
            m.files.push_back(std::move(e));
        } else {
            return std::nullopt;
        }
    }
    // The three leading lines are required, while a manifest without file lines passes.
    if (line_no < 3) return std::nullopt;
    // One form only: what does not read back to the same bytes is refused (leading zeros,
    // upper-case digits, a day past its month's end, a name twice, a blank too many).
    if (manifest_signed_text(m) != file.substr(0, out.signed_length)) return std::nullopt;
    return out;
}

// The signature is checked over the file's own bytes, not over a rebuilt text. out is written only
// on kVerified, so after any other result it still holds what the caller had.
ManifestCheck verify_manifest(std::span<const std::uint8_t> file, const TrustedKeys& keys,
                              UpdateManifest* out) {
    auto parsed = parse_manifest(file);
    if (!parsed) return ManifestCheck::kMalformed;
    const TrustedKey* key = nullptr;
    // The id comes from text not yet verified, but it only selects among the keys the caller
    // passed in. If two share an id, the last one is used.
    for (const TrustedKey& k : keys)
        if (k.id == parsed->manifest.key_id) key = &k;
    if (!key) return ManifestCheck::kUnknownKey;
    if (!ed25519_verify(key->key, file.first(parsed->signed_length), parsed->signature))
        return ManifestCheck::kBadSignature;
    if (out) *out = std::move(parsed->manifest);
    return ManifestCheck::kVerified;
}

const char* manifest_check_text(ManifestCheck check) {
    switch (check) {
        case ManifestCheck::kVerified:
            return "verified";
        case ManifestCheck::kMalformed:
            return "not an update manifest";
        case ManifestCheck::kUnknownKey:
            return "signed by a key the trust file does not hold";
        case ManifestCheck::kBadSignature:
            return "its signature does not verify";
    }
    // Reached only by a value that is none of the enumerators above.
    return "not verified";
}

}  // namespace vtapa

// SPDX-License-Identifier: Apache-2.0
#include "report.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace vtapa::tool {
namespace {

// Makes texts of uncertain encoding fit for a terminal or a JSON string, and builds the report
// object from them. The text functions share walk_utf8, which cuts a text into well-formed
// sequences and stray bytes; they differ in what they do with each piece. report_json sends its
// texts through json_text, and print_json relies on that, since nlohmann's default dump throws on
// invalid UTF-8.
constexpr char32_t kReplacement = 0xFFFD;

// The code point of the well-formed UTF-8 sequence at the start of s and its length, or a
// length of 0 when s does not start with one (overlong forms, surrogates and values above
// U+10FFFF are not well-formed).
struct Sequence {
    char32_t code_point = 0;
    std::size_t length = 0;
};

// Needs a non-empty s, which the loop in walk_utf8 ensures.
Sequence utf8_sequence(std::string_view s) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
    const std::uint8_t lead = byte(0);
    if (lead < 0x80) return {lead, 1};
    std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    if (length == 0 || lead >= 0xF8 || s.size() < length) return {};
    // The shift leaves the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for lengths 2, 3 and
    // 4. E2 82 AC gives 2, then 0x82, then 0x20AC.
    char32_t cp = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return {};
        cp = cp << 6 | (byte(i) & 0x3F);
    }
    // Indexed by length, the smallest code point that needs that many bytes. C0 AF decodes to
    // 0x2F, below 0x80, and is turned down as overlong.
    constexpr char32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kShortest[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
    return {cp, length};
}

bool is_control(char32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
}

// The one caller passes 0xA0 to 0xFF or U+FFFD; 0xE9 becomes C3 A9.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | cp >> 6);
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | cp >> 12);
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | cp >> 18);
        out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Walks s sequence by sequence: take(code_point, bytes) for each well-formed one,
// stray(byte) for each byte that is not part of one.
template <typename Take, typename Stray>
void walk_utf8(std::string_view s, Take take, Stray stray) {
    while (!s.empty()) {
        const Sequence seq = utf8_sequence(s);
        if (seq.length == 0) {
            stray(static_cast<std::uint8_t>(s[0]));
            // Dropping a single byte lets the walk pick up again at once: in E2 82 41 the first
            // two bytes are stray and the "A" is still taken.
            s.remove_prefix(1);
        } else {
            take(seq.code_point, s.substr(0, seq.length));
            s.remove_prefix(seq.length);
        }
    }
}

}  // namespace

bool well_formed_utf8(std::string_view s) {
    bool well_formed = true;
    walk_utf8(
        s, [](char32_t, std::string_view) {}, [&](std::uint8_t) { well_formed = false; });
    return well_formed;
}

// Newlines and tabs count as control characters too. C2 9B is one control character and gives one
// '?', while two stray bytes give two.
std::string printable(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    walk_utf8(
        s,
        [&](char32_t cp, std::string_view bytes) {
            if (is_control(cp))
                out += '?';
            else
                out += bytes;
        },
        [&](std::uint8_t) { out += '?'; });
    return out;
}

Json json_text(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    walk_utf8(
        s, [&](char32_t, std::string_view bytes) { out += bytes; },
        [&](std::uint8_t b) { append_utf8(out, b >= 0xA0 ? char32_t(b) : kReplacement); });
    return out;
}

Json json_text_or_null(std::string_view s) {
    return s.empty() ? Json(nullptr) : json_text(s);
}

// An error code of 0 becomes null; others become a string of fixed width, so 5 reads "0x00000005".
Json report_json(const Report& r) {
    Json code = nullptr;
    if (r.error_code != 0) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%08X", r.error_code);
        code = hex;
    }
    return Json{{"verdict", json_text(r.verdict)},
                {"result", r.result},
                {"error_code", code},
                {"error_name", json_text_or_null(r.error_name)},
                {"error_meaning", json_text_or_null(r.error_meaning)},
                {"site_identifier", json_text_or_null(r.site_identifier)},
                {"site_information", json_text_or_null(r.site_information)}};
}

void print_json(const Json& value) {
    // Every text went through json_text, so the strict handler never meets bad UTF-8.
    std::printf("%s\n", value.dump().c_str());
}

// Removes the first match alone, so a repeated flag stays in args for the caller to judge.
bool take_flag(std::vector<std::string>& args, std::string_view flag) {
    auto it = std::find(args.begin(), args.end(), flag);
    if (it == args.end()) return false;
    args.erase(it);
    return true;
}

bool take_json_flag(std::vector<std::string>& args) {
    return take_flag(args, "--json");
}

}  // namespace vtapa::tool

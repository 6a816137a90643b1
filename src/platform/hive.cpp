// SPDX-License-Identifier: Apache-2.0
// The hive file, REGEDIT4 text as the registry editor exports and imports it:
//
//   REGEDIT4                                          first line
//                                                     blank line
//   [HKEY_CURRENT_USER\Software\Kestrelmont]          a key, by its full path
//                                                     blank line after each key
//   [HKEY_CURRENT_USER\Software\Kestrelmont\Vantorell]
//   @="text"                                          the default value
//   "name"="te\"xt\\"                                 REG_SZ; \\ and \" escaped, NUL implied
//   "flags"=dword:00002141                            REG_DWORD, 8 hex digits
//   "cache"=hex:0a,1b,...,\                           REG_BINARY, bytes in hex, wrapped
//     2c,3d                                           continuation lines indented by two
//   "other"=hex(7):61,00,00                           any other type N: hex(N), N in hex
//
// Lines end in CRLF when written; LF alone is read too. Text is 8-bit, as stored. A REG_SZ
// whose bytes a quoted text cannot carry exactly (no final NUL, a NUL inside, a line break)
// is written as hex(1), and a REG_DWORD that is not 4 bytes as hex(4), so every value reads
// back byte for byte. Lines starting with ';' are comments.
#include "platform/hive.h"

#include <cstdint>
#include <cstdio>
#include <unordered_map>

#include "base/bytes.h"
#include "base/cursor.h"
#include "base/number_text.h"

namespace vtapa::hive {
namespace {

constexpr std::size_t kWrapColumn = 80;  // no written line is longer, as the editor does
constexpr std::size_t kMaxKeyElement = 255;
constexpr char kHexDigits[] = "0123456789abcdef";

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

// A field of at most max_digits hexadecimal digits and nothing else.
std::optional<DWORD> hex_field(std::string_view s, std::size_t max_digits) {
    if (s.size() > max_digits) return std::nullopt;
    auto v = read_number(s, Digits::kHex, 0xFFFFFFFFu);
    if (!v) return std::nullopt;
    return static_cast<DWORD>(*v);
}

std::string folded(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = lower(c);
    return out;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && (is_blank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// A quoted text with \\ and \" escapes at the start of s; s is advanced past it.
std::optional<std::string> take_quoted(std::string_view& s) {
    if (s.empty() || s.front() != '"') return std::nullopt;
    std::string out;
    std::size_t i = 1;
    for (; i < s.size(); ++i) {
        char c = s[i];
        if (c == '"') break;
        if (c == '\\') {
            if (i + 1 >= s.size() || (s[i + 1] != '\\' && s[i + 1] != '"')) return std::nullopt;
            out += s[++i];
        } else {
            out += c;
        }
    }
    if (i >= s.size()) return std::nullopt;
    s.remove_prefix(i + 1);
    return out;
}

// Comma-separated hex bytes ("0a,1b,2c"), blanks allowed around them; an empty list is
// allowed.
std::optional<std::vector<std::uint8_t>> parse_hex_list(std::string_view s) {
    std::vector<std::uint8_t> out;
    s = trim(s);
    if (s.empty()) return out;
    for (;;) {
        s = trim(s);
        const NumberPrefix byte = read_number_prefix(s, Digits::kHex);
        if (byte.length == 0 || byte.length > 2) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(byte.magnitude));
        s = trim(s.substr(byte.length));
        if (s.empty()) return out;
        if (s.front() != ',') return std::nullopt;
        s.remove_prefix(1);
        // A trailing comma before the end of the list is how a wrapped line ends.
        if (trim(s).empty()) return out;
    }
}

// The data after '=' of a value line, continuation lines already joined.
std::optional<Value> parse_data(std::string_view s) {
    Value v;
    s = trim(s);
    if (!s.empty() && s.front() == '"') {
        auto text = take_quoted(s);
        if (!text || !trim(s).empty()) return std::nullopt;
        v.type = REG_SZ;
        v.data.assign(text->begin(), text->end());
        v.data.push_back(0);
        return v;
    }
    constexpr std::string_view kDword = "dword:";
    if (s.size() >= kDword.size() && same_name(s.substr(0, kDword.size()), kDword)) {
        auto number = hex_field(trim(s.substr(kDword.size())), 8);
        if (!number) return std::nullopt;
        const DWORD n = *number;
        v.type = REG_DWORD;
        v.data = {std::uint8_t(n), std::uint8_t(n >> 8), std::uint8_t(n >> 16),
                  std::uint8_t(n >> 24)};
        return v;
    }
    constexpr std::string_view kHex = "hex";
    if (s.size() < kHex.size() || !same_name(s.substr(0, kHex.size()), kHex)) return std::nullopt;
    s.remove_prefix(kHex.size());
    v.type = REG_BINARY;
    if (!s.empty() && s.front() == '(') {
        std::size_t close = s.find(')');
        if (close == std::string_view::npos) return std::nullopt;
        auto type = hex_field(s.substr(1, close - 1), 8);
        if (!type) return std::nullopt;
        v.type = *type;
        s.remove_prefix(close + 1);
    }
    if (s.empty() || s.front() != ':') return std::nullopt;
    auto bytes = parse_hex_list(s.substr(1));
    if (!bytes) return std::nullopt;
    v.data = std::move(*bytes);
    return v;
}

std::optional<Value> parse_value_line(std::string_view line) {
    std::string name;
    if (line.front() == '@') {
        line.remove_prefix(1);
    } else {
        auto quoted = take_quoted(line);
        if (!quoted) return std::nullopt;
        name = std::move(*quoted);
    }
    line = trim(line);
    if (line.empty() || line.front() != '=') return std::nullopt;
    auto value = parse_data(line.substr(1));
    if (!value) return std::nullopt;
    value->name = std::move(name);
    return value;
}

void append_escaped(std::string& out, std::string_view text) {
    out += '"';
    for (char c : text) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    out += '"';
}

bool quotable_text(const std::vector<std::uint8_t>& data) {
    if (data.empty() || data.back() != 0) return false;
    for (std::size_t i = 0; i + 1 < data.size(); ++i)
        if (data[i] == 0 || data[i] == '\r' || data[i] == '\n') return false;
    return true;
}

void append_value(std::string& out, const Value& v, std::string_view eol) {
    std::size_t line_start = out.size();
    if (v.name.empty())
        out += '@';
    else
        append_escaped(out, v.name);
    out += '=';
    if (v.type == REG_SZ && quotable_text(v.data)) {
        append_escaped(
            out, std::string_view(reinterpret_cast<const char*>(v.data.data()), v.data.size() - 1));
        out += eol;
        return;
    }
    char buf[32];
    if (v.type == REG_DWORD && v.data.size() == 4) {
        DWORD n = DWORD(v.data[0]) | DWORD(v.data[1]) << 8 | DWORD(v.data[2]) << 16 |
                  DWORD(v.data[3]) << 24;
        std::snprintf(buf, sizeof buf, "dword:%08x", n);
        out += buf;
        out += eol;
        return;
    }
    if (v.type == REG_BINARY) {
        out += "hex:";
    } else {
        std::snprintf(buf, sizeof buf, "hex(%x):", v.type);
        out += buf;
    }
    for (std::size_t i = 0; i < v.data.size(); ++i) {
        out += kHexDigits[v.data[i] >> 4];
        out += kHexDigits[v.data[i] & 15];
        if (i + 1 == v.data.size()) break;
        out += ',';
        // Wrap before a further "xx," and the '\' would pass the column.
        if (out.size() - line_start + 3 + 1 > kWrapColumn) {
            out += '\\';
            out += eol;
            out += "  ";
            line_start = out.size() - 2;
        }
    }
    out += eol;
}

bool has_line_break_or_nul(std::string_view s) {
    for (char c : s)
        if (c == '\0' || c == '\r' || c == '\n') return true;
    return false;
}

}  // namespace

bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

Key* find_key(Hive& hive, std::string_view path) {
    for (Key& k : hive.keys)
        if (same_name(k.path, path)) return &k;
    return nullptr;
}

Value* find_value(Key& key, std::string_view name) {
    for (Value& v : key.values)
        if (same_name(v.name, name)) return &v;
    return nullptr;
}

bool valid_value_name(std::string_view name) {
    return !has_line_break_or_nul(name);
}

bool valid_key_path(std::string_view path) {
    if (path.empty() || has_line_break_or_nul(path) || path.find(']') != std::string_view::npos)
        return false;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = path.find('\\', start);
        std::size_t len = (end == std::string_view::npos ? path.size() : end) - start;
        if (len == 0 || len > kMaxKeyElement) return false;
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

Hive parse(std::string_view text) {
    Hive hive;
    // Names seen so far, folded to lower case, so a large hive parses in linear time.
    std::unordered_map<std::string, std::size_t> key_index;
    std::vector<std::unordered_map<std::string, std::size_t>> value_index;
    std::size_t current = SIZE_MAX;
    bool header_seen = false;
    Cursor lines(as_bytes(text));
    while (const std::optional<std::string_view> raw = lines.line()) {
        std::string_view line = trim(*raw);
        if (line.empty() || line.front() == ';') continue;
        if (!header_seen) {
            header_seen = true;
            if (line != "REGEDIT4")
                hive.complete = false;
            else
                continue;
        }
        if (line.front() == '[') {
            current = SIZE_MAX;
            if (line.back() != ']') {
                hive.complete = false;
                continue;
            }
            std::string_view path = line.substr(1, line.size() - 2);
            // "[-...]" asks an import to remove a key: it is no key of a hive.
            if (!valid_key_path(path) || path.front() == '-') {
                hive.complete = false;
                continue;
            }
            auto [it, added] = key_index.emplace(folded(path), hive.keys.size());
            if (added) {
                hive.keys.push_back(Key{std::string(path), {}});
                value_index.emplace_back();
            }
            current = it->second;
            continue;
        }
        // A value line, with its continuation lines when it ends in '\'.
        std::string joined;
        std::string_view whole = line;
        if (line.back() == '\\') {
            joined.assign(line.substr(0, line.size() - 1));
            bool open = true;
            while (open) {
                const std::optional<std::string_view> next = lines.line();
                if (!next) break;
                const std::string_view more = trim(*next);
                open = !more.empty() && more.back() == '\\';
                joined += open ? more.substr(0, more.size() - 1) : more;
            }
            whole = joined;
        }
        if (current == SIZE_MAX || whole.empty() ||
            (whole.front() != '"' && whole.front() != '@')) {
            hive.complete = false;
            continue;
        }
        auto value = parse_value_line(whole);
        if (!value) {  // also "name"=-, a value removal
            hive.complete = false;
            continue;
        }
        Key& key = hive.keys[current];
        auto [it, added] = value_index[current].emplace(folded(value->name), key.values.size());
        if (added)
            key.values.push_back(std::move(*value));
        else {
            // The later one wins, as an import would; the name keeps its first case.
            Value& old = key.values[it->second];
            old.type = value->type;
            old.data = std::move(value->data);
        }
    }
    return hive;
}

std::string format_value(const Value& value, std::string_view eol) {
    std::string out;
    append_value(out, value, eol);
    return out;
}

std::string write(const Hive& hive) {
    std::string out = "REGEDIT4\r\n\r\n";
    for (const Key& k : hive.keys) {
        out += '[';
        out += k.path;
        out += "]\r\n";
        for (const Value& v : k.values) append_value(out, v, "\r\n");
        out += "\r\n";
    }
    return out;
}

}  // namespace vtapa::hive

// SPDX-License-Identifier: Apache-2.0
#include "case_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vtapa::test {
namespace {

// A definition that names itself, or a longer chain, is a mistake in the file.
constexpr int kMaxDepth = 32;

// Dropping '\r' as well lets files with CRLF line ends read the same as those with LF.
std::string trim(const std::string& s) {
    const std::size_t a = s.find_first_not_of(" \t\r");
    if (a == std::string::npos) return "";
    const std::size_t b = s.find_last_not_of(" \t\r");
    return s.substr(a, b - a + 1);
}

// Base 0 lets the prefix choose the radix: 16 and 0x10 are equal, and a leading 0 means octal, so
// 010 is 8. Text left after the number is refused, but out then already holds the part that was
// read.
bool parse_number(const std::string& text, long long& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    out = std::strtoll(text.c_str(), &end, 0);
    return end && *end == '\0';
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Appends to out. On a bad digit the bytes before it stay there, so a caller must drop out when
// this returns false. No digits at all is valid and adds nothing.
bool parse_hex(const std::string& digits, Bytes& out) {
    if (digits.size() % 2 != 0) return false;
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        const int hi = hex_digit(digits[i]), lo = hex_digit(digits[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(std::uint8_t(hi * 16 + lo));
    }
    return true;
}

// The characters of a quoted item starting at value[at] (the opening quote); at ends after
// the closing quote.
bool parse_quoted(const std::string& value, std::size_t& at, Bytes& out) {
    for (++at; at < value.size(); ++at) {
        char c = value[at];
        if (c == '"') {
            ++at;
            return true;
        }
        if (c != '\\') {
            out.push_back(std::uint8_t(c));
            continue;
        }
        if (++at == value.size()) return false;
        switch (value[at]) {
            case '0':
                out.push_back(0);
                break;
            case 'n':
                out.push_back('\n');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case 't':
                out.push_back('\t');
                break;
            case '\\':
            case '"':
                out.push_back(std::uint8_t(value[at]));
                break;
            case 'x': {
                Bytes b;
                // Exactly two digits are taken, so \x411 is 'A' followed by '1'. at stops on the
                // second digit because the loop's own increment steps past it.
                if (at + 2 >= value.size() || !parse_hex(value.substr(at + 1, 2), b)) return false;
                out.push_back(b[0]);
                at += 2;
                break;
            }
            default:
                return false;
        }
    }
    return false;
}

}  // namespace

CaseFile CaseFile::load(const std::string& name) {
    CaseFile file;
    file.name_ = name;
    std::ifstream in(std::string(VTAPA_SOURCE_DIR) + "/tests/data/" + name);
    if (!in) {
        ADD_FAILURE() << "cannot read tests/data/" << name;
        return file;
    }
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        const std::string t = trim(line);
        if (t.empty() || t[0] == '#') continue;
        // This test comes before the search for '=', so a definition cannot be named "case" with a
        // space after it.
        if (t.rfind("case ", 0) == 0) {
            file.cases_.push_back({trim(t.substr(5)), {}});
            continue;
        }
        const std::size_t eq = t.find('=');
        const std::string key = eq == std::string::npos ? "" : trim(t.substr(0, eq));
        // Refusing blanks and quotes in a name catches a stray line of items whose quoted text
        // happens to contain '='.
        if (key.empty() || key.find_first_of(" \t\"") != std::string::npos) {
            ADD_FAILURE() << name << ":" << number << ": not a definition: " << t;
            continue;
        }
        // Once a case has started, later definitions belong to the latest case; nothing leads back
        // to the head.
        auto& into = file.cases_.empty() ? file.head_ : file.cases_.back().definitions;
        // emplace keeps the first value of a duplicate. The same name in the head and in a case is
        // no duplicate, as they are separate maps.
        if (!into.emplace(key, trim(t.substr(eq + 1))).second)
            ADD_FAILURE() << name << ":" << number << ": " << key << " defined twice";
    }
    return file;
}

const CaseFile::Case& CaseFile::get(const std::string& what) const {
    for (const Case& c : cases_)
        if (c.what == what) return c;
    ADD_FAILURE() << name_ << ": no case " << what;
    // Static, so the returned reference stays valid after the call.
    static const Case none;
    return none;
}

// With a null c only the head is searched. The pointer leads into this object's maps, so it must
// not outlive the object.
const std::string* CaseFile::find(const Case* c, const std::string& name) const {
    if (c) {
        auto it = c->definitions.find(name);
        if (it != c->definitions.end()) return &it->second;
    }
    auto it = head_.find(name);
    return it == head_.end() ? nullptr : &it->second;
}

// c is passed down the recursion, so a head definition picks up the case's own parts: with "frame
// = total32 body" in the head and body = "ab" in the case, frame gives 06 00 00 00 61 62.
Bytes CaseFile::evaluate(const Case* c, const std::string& name, const Given& given,
                         int depth) const {
    const std::string* value = find(c, name);
    if (!value) {
        // The file's own definitions win; a given value is used only for a name they leave open.
        auto g = given.find(name);
        if (g != given.end()) return g->second;
        ADD_FAILURE() << name_ << ": " << name << " is neither defined nor given";
        return {};
    }
    if (depth > kMaxDepth) {
        ADD_FAILURE() << name_ << ": " << name << " refers to itself";
        return {};
    }
    Bytes out;
    std::vector<std::size_t> totals;  // where a total32 stands
    std::size_t at = 0;
    const std::string& v = *value;
    auto bad = [&](const std::string& item) {
        ADD_FAILURE() << name_ << ": " << name << ": malformed item " << item;
        return Bytes{};
    };
    while (at < v.size()) {
        if (v[at] == ' ' || v[at] == '\t') {
            ++at;
            continue;
        }
        if (v[at] == '"') {
            if (!parse_quoted(v, at, out)) return bad(v.substr(at));
            continue;
        }
        // The last item has no blank after it, so npos is cut down to the value's length, which
        // also ends the loop.
        const std::size_t end = std::min(v.find_first_of(" \t", at), v.size());
        const std::string item = v.substr(at, end - at);
        at = end;
        long long n = 0, fill = 0;
        if (item == "total32") {
            // The length is not known yet, so four zero bytes hold its place until all items are
            // in.
            totals.push_back(out.size());
            out.insert(out.end(), 4, 0);
        } else if (item.rfind("u32:", 0) == 0) {
            if (!parse_number(item.substr(4), n) || n < 0 || n > 0xFFFFFFFFll) return bad(item);
            for (int i = 0; i < 4; ++i) out.push_back(std::uint8_t(std::uint64_t(n) >> (8 * i)));
        } else if (item.rfind("zero:", 0) == 0) {
            if (!parse_number(item.substr(5), n) || n < 0) return bad(item);
            out.insert(out.end(), std::size_t(n), 0);
        } else if (item.rfind("fill:", 0) == 0) {
            const std::size_t colon = item.find(':', 5);
            // The prefixed "0x" also rejects an empty or signed HH, since parsing then stops at
            // the 'x'; fill therefore needs no check for negatives.
            if (colon == std::string::npos || !parse_number(item.substr(5, colon - 5), n) ||
                n < 0 || !parse_number("0x" + item.substr(colon + 1), fill) || fill > 255)
                return bad(item);
            out.insert(out.end(), std::size_t(n), std::uint8_t(fill));
        } else if (item.rfind("hex:", 0) == 0) {
            if (!parse_hex(item.substr(4), out)) return bad(item);
        } else {
            // Any other word is taken as a name, so a mistyped prefix is reported as an unknown
            // name, not as a malformed item.
            const Bytes named = evaluate(c, item, given, depth + 1);
            out.insert(out.end(), named.begin(), named.end());
        }
    }
    // The length counts its own four bytes, and covers this definition alone, not one that
    // includes it: total32 "abc" starts with 07 00 00 00.
    for (std::size_t t : totals)
        for (int i = 0; i < 4; ++i) out[t + std::size_t(i)] = std::uint8_t(out.size() >> (8 * i));
    return out;
}

Bytes CaseFile::bytes(const std::string& name, const Given& given) const {
    return evaluate(nullptr, name, given, 0);
}

Bytes CaseFile::bytes(const Case& c, const std::string& name, const Given& given) const {
    return evaluate(&c, name, given, 0);
}

// Reads the raw text of the value, so items, names and given values do not work here.
long long CaseFile::number(const Case* c, const std::string& name) const {
    const std::string* value = find(c, name);
    long long n = 0;
    if (!value || !parse_number(*value, n))
        ADD_FAILURE() << name_ << ": " << name << " is not a number";
    return n;
}

long long CaseFile::number(const std::string& name) const {
    return number(nullptr, name);
}

long long CaseFile::number(const Case& c, const std::string& name) const {
    return number(&c, name);
}

// A definition in the head counts too, not just the case's own.
bool CaseFile::has(const Case& c, const std::string& name) const {
    return find(&c, name) != nullptr;
}

std::string CaseFile::text(const std::string& name, const Given& given) const {
    const Bytes b = bytes(name, given);
    return std::string(b.begin(), b.end());
}

}  // namespace vtapa::test

// SPDX-License-Identifier: Apache-2.0
#include "web/http_request.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "base/ascii_text.h"
#include "base/bytes.h"
#include "base/cursor.h"
#include "base/number_text.h"

namespace vtapa {
namespace {

bool is_tchar(char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    // strchr also matches the terminating zero of its string, so without the first test a NUL
    // would pass as a token character.
    return c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool is_token(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), is_tchar);
}

// The path of a target relative to the root ("." for the root itself); nullopt for a
// target that is not a path, a broken escape, a NUL or a ".." segment.
std::optional<std::string> relative_path(std::string_view target) {
    for (std::string_view scheme : {"http://", "https://"}) {
        if (!ascii_starts_with(target, scheme)) continue;
        target.remove_prefix(scheme.size());
        const std::size_t path = target.find_first_of("/?#");
        target = path == std::string_view::npos ? std::string_view("/") : target.substr(path);
        break;
    }
    target = target.substr(0, target.find_first_of("?#"));
    if (target.empty() || target[0] != '/') return std::nullopt;

    std::string decoded;
    decoded.reserve(target.size());
    for (std::size_t i = 0; i < target.size(); ++i) {
        char c = target[i];
        if (c == '%') {
            const auto byte = read_number(target.substr(i + 1, 2), Digits::kHex);
            if (!byte || i + 2 >= target.size()) return std::nullopt;
            c = char(*byte);
            i += 2;
        }
        if (c == '\0') return std::nullopt;
        decoded.push_back(c);
    }

    std::string out;
    Cursor segments(as_bytes(decoded));
    while (std::optional<std::string_view> segment = segments.piece("/")) {
        if (segment->empty() || *segment == ".") continue;
        if (*segment == "..") return std::nullopt;
        if (!out.empty()) out.push_back('/');
        out.append(*segment);
    }
    return out.empty() ? std::string(".") : out;
}

}  // namespace

int parse_request(std::string_view head, WebRequest& request) {
    std::vector<std::string_view> lines;
    Cursor in(as_bytes(head));
    while (std::optional<std::string_view> line = in.line()) {
        if (line->empty()) {
            if (lines.empty()) continue;  // blank lines before the request line are allowed
            break;
        }
        lines.push_back(*line);
    }
    if (lines.empty()) return 400;

    const std::string_view first = lines[0];
    const std::size_t sp1 = first.find(' ');
    const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : first.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || first.find(' ', sp2 + 1) != std::string_view::npos)
        return 400;
    const std::string_view method = first.substr(0, sp1);
    const std::string_view target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string_view version = first.substr(sp2 + 1);
    if (!is_token(method) || target.empty()) return 400;
    for (char c : target)
        if (c < 0x21 || c > 0x7e) return 400;
    if (version.size() != 8 || version.substr(0, 7) != "HTTP/1." || version[7] < '0' ||
        version[7] > '9')
        return 400;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::size_t colon = lines[i].find(':');
        if (colon == std::string_view::npos || !is_token(lines[i].substr(0, colon))) return 400;
        for (char c : lines[i])
            if (c == '\0' || c == '\r') return 400;
    }
    request.method = std::string(method);
    request.target = std::string(target);
    if (method != "GET" && method != "HEAD") return 405;
    std::optional<std::string> path = relative_path(target);
    if (!path) return 400;
    request.path = std::move(*path);
    return 0;
}

// The offset just past the blank line that ends the head, once a line came before it.
std::size_t head_end(std::string_view data) {
    bool seen_line = false;
    Cursor in(as_bytes(data));
    bool ended = false;
    while (std::optional<std::string_view> line = in.line(&ended)) {
        if (!ended) break;  // a line still arriving
        if (!line->empty())
            seen_line = true;
        else if (seen_line)
            return in.position();
    }
    return std::string_view::npos;
}

}  // namespace vtapa

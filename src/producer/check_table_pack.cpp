// SPDX-License-Identifier: Apache-2.0
#include "producer/check_table_pack.h"

#include "base/bytes.h"
#include "base/cursor.h"
#include "base/file_layer.h"
#include "base/number_text.h"

namespace vtapa {
namespace {

constexpr std::size_t kEntriesFileLimit = 16u << 20;

std::vector<std::string_view> split_blanks(std::string_view line) {
    std::vector<std::string_view> out;
    Cursor in(as_bytes(line));
    while (const std::optional<std::string_view> t = in.token(" \t\r")) out.push_back(*t);
    return out;
}

std::optional<std::uint32_t> parse_flags(std::string_view s) {
    auto v = read_number(s, Digits::kDecimalOr0xHex, 0xFFFFFFFFu);
    if (!v) return std::nullopt;
    return static_cast<std::uint32_t>(*v);
}

}  // namespace

std::optional<std::vector<CheckEntryText>> parse_check_entries(std::string_view text,
                                                               std::string& error) {
    std::vector<CheckEntryText> entries;
    std::size_t line_no = 0;
    Cursor lines(as_bytes(text));
    while (const std::optional<std::string_view> line = lines.line()) {
        ++line_no;
        auto tokens = split_blanks(*line);
        if (tokens.empty() || tokens[0][0] == '#') continue;
        auto fail = [&](const std::string& why) {
            error = "line " + std::to_string(line_no) + ": " + why;
            return std::nullopt;
        };
        if (tokens.size() != 5)
            return fail(
                "want site identifier, name prefix, base URL, scheme flags, remember flags");
        auto scheme = parse_flags(tokens[3]);
        auto remember = parse_flags(tokens[4]);
        if (!scheme || !remember) return fail("flags must be 32-bit numbers");
        if (tokens[1].size() >= kNamePrefixLimit)
            return fail("the name prefix must be shorter than 1024 characters");
        if (tokens[2].size() < 2 || tokens[2].size() >= kBaseUrlLimit)
            return fail("the base URL must have 2 to 4083 characters");
        entries.push_back({std::string(tokens[0]), std::string(tokens[1]), std::string(tokens[2]),
                           *scheme, *remember});
    }
    return entries;
}

int pack_check_table(const std::string& entries_path, const std::string& out_path,
                     const DataFileKey& key, std::string& error) {
    auto text = read_regular_file(entries_path, kEntriesFileLimit + 1, Links::kFollowed);
    if (!text) {
        error = "cannot read " + entries_path;
        return 0;
    }
    if (text->size() > kEntriesFileLimit) {
        error = entries_path + " is too large";
        return 0;
    }
    auto entries = parse_check_entries(as_text(*text), error);
    if (!entries) return 0;
    if (entries->empty()) {
        error = entries_path + " holds no entries: the page check would find no site in the table";
        return 0;
    }
    auto plain = build_check_table(*entries);
    auto file = plain ? encrypt_check_table(*plain, key) : std::nullopt;
    if (!file) {
        error = "the table exceeds the 2 MiB its readers take";
        return 0;
    }
    if (!write_file_atomic(out_path, *file, FileMode::kPublished)) {
        error = "cannot write " + out_path;
        return 0;
    }
    return 1;
}

}  // namespace vtapa

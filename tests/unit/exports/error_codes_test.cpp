// SPDX-License-Identifier: Apache-2.0
// The public header against the table of meanings: every error code vtapa/codes.h names has
// an entry under the same name with a meaning, no two names share a number, and the table
// holds no code the header does not name. The header is read as a text, so a code added
// there without an entry (or an entry without a code) is caught.
#include "exports/error_codes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <string>

namespace vtapa {
namespace {

// The error codes of the header: name (without "VTAPA_") by number, and how many lines
// define one, so that two names of one number are seen.
struct HeaderCodes {
    std::map<std::uint32_t, std::string> by_number;
    int defines = 0;
    int error_lines = 0;  // definitions that hold an error code's prefix at all
};

HeaderCodes read_header_codes() {
    HeaderCodes out;
    std::ifstream in(VTAPA_SOURCE_DIR "/include/vtapa/codes.h");
    EXPECT_TRUE(in) << "include/vtapa/codes.h";
    const std::regex define(R"(^#define VTAPA_(\w+) 0x([0-9A-Fa-f]{8})u\b)");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("#define") && line.find("0xC002") != std::string::npos)
            ++out.error_lines;
        std::smatch m;
        if (!std::regex_search(line, m, define)) continue;
        ++out.defines;
        const auto number = static_cast<std::uint32_t>(std::stoul(m[2].str(), nullptr, 16));
        const auto [it, fresh] = out.by_number.emplace(number, m[1].str());
        EXPECT_TRUE(fresh) << m[1] << " shares its number with " << it->second;
    }
    return out;
}

TEST(ErrorCodes, HeaderAndTableNameTheSameCodes) {
    const HeaderCodes header = read_header_codes();
    // Every definition of a code is one the reading understood.
    EXPECT_EQ(header.defines, header.error_lines);
    EXPECT_GT(header.defines, 40);
    EXPECT_EQ(header.by_number.size(), std::size_t(header.defines));

    for (const auto& [number, name] : header.by_number) {
        const ErrorCode* entry = find_error_code(number);
        ASSERT_NE(entry, nullptr) << name << " has no meaning";
        EXPECT_STREQ(entry->name, name.c_str());
        ASSERT_NE(entry->meaning, nullptr);
        EXPECT_GT(std::strlen(entry->meaning), 10u) << name;
    }
    // The table holds nothing else: every code of the family it knows is in the header.
    for (std::uint32_t code = 0xC0020000u; code <= 0xC0020FFFu; ++code) {
        const ErrorCode* entry = find_error_code(code);
        if (!entry) continue;
        EXPECT_EQ(header.by_number.count(code), 1u) << entry->name << " is not in the header";
    }
    EXPECT_EQ(find_error_code(0), nullptr);
}

}  // namespace
}  // namespace vtapa

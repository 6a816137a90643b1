// SPDX-License-Identifier: Apache-2.0
#include "directory/data_file.h"

#include <gtest/gtest.h>

#include <string>

#include "directory/p2g_site_list.h"
#include "directory/server_directory.h"
#include "directory_fixtures.h"

namespace vtapa {
namespace {

using test::encode;
using test::Form;
using test::kSite1;

std::string decoded(const std::vector<std::uint8_t>& bytes,
                    DataFileForm form = DataFileForm::kMaskedOrEncrypted,
                    const DataFileKeys& keys = {default_message_mask(), default_data_file_key()}) {
    DecodedText out;
    const int decoded = decode_data_bytes(bytes, form, keys, out);
    EXPECT_TRUE(out.allocated());
    if (!decoded) return "(no match)";
    return std::string(out.text());
}

// The 38 characters are 32 hex digits, 4 dashes and 2 braces. Text behind them is not looked at,
// so a GUID that runs on into "and-more" still counts, while one character short of 38 does not.
TEST(BracedGuid, CheckesBracesDashesAndHexDigitsOfTheFirst38Characters) {
    struct Case {
        std::string text;
        bool guid;
    } cases[] = {
        {kSite1, true},
        {"{0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d}", true},
        {"{0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D}and-more", true},
        {"{0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D", false},
        {"(0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D}", false},
        {"{0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D]", false},
        {"{0A1B2C3D-4E5F-6A7B-8C9D_0E1F2A3B4C5D}", false},
        {"{0A1B2C3G-4E5F-6A7B-8C9D-0E1F2A3B4C5D}", false},
        {"{0A1B2C3D4-E5F-6A7B-8C9D-0E1F2A3B4C5D}", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_braced_guid(c.text), c.guid) << c.text;
}

TEST(DataFile, BothFormsDecodeToTheText) {
    // The line break and blanks before the GUID must not hide it from the masked form's check, and
    // they have to come back in the text unchanged.
    const std::string text = "\r\n  " + kSite1 + " key 1 0.0.0.0 0.0.0.0 1 h\n";
    for (Form f : {Form::kMasked, Form::kEncrypted})
        EXPECT_EQ(decoded(encode(text, f)), text) << test::form_name(f);
}

TEST(DataFile, OnlyABracedGuidFirstTokenMakesAFileMasked) {
    // Masked texts whose first token is no braced GUID are taken for encrypted ones; the
    // lengths are multiples of 8, so decryption runs and gives no text of theirs.
    for (std::string text :
         {std::string("{not-a-guid-at-all-but-forty-chars-long}"), "x" + kSite1 + "  8 bytes",
          std::string(27, ' ') + kSite1 + "  12345678901"}) {
        // Rounds the length up to a multiple of 8: 78 characters become 80, while 40 and 48 stay.
        // In the third text the GUID ends at byte 27 + 38 = 65, one past the 64 that are searched.
        text.resize((text.size() + 7) / 8 * 8, ' ');
        EXPECT_NE(decoded(encode(text, Form::kMasked)), text) << text;
    }
    // The GUID must stand in the first 64 bytes: 26 separators before it still do.
    std::string text = std::string(26, '\n') + kSite1 + " k";
    // Here the GUID ends exactly at byte 26 + 38 = 64.
    EXPECT_EQ(decoded(encode(text, Form::kMasked)), text);
}

TEST(DataFile, EncryptedFormRejectsBadLengthsAndPads) {
    auto enc = encode(kSite1 + " key", Form::kEncrypted);
    auto cut = enc;
    // One byte less leaves a length that is no multiple of the 8-byte block.
    cut.pop_back();
    EXPECT_EQ(decoded(cut), "(no match)");
    // An empty plain text: one block of pad count 7, no data byte.
    EXPECT_EQ(decoded(encode("", Form::kEncrypted)), "(no match)");
    EXPECT_EQ(decoded({}), "(no match)");
    // The intranet directories are never masked.
    EXPECT_NE(decoded(encode(kSite1 + " key 12345678", Form::kMasked), DataFileForm::kEncrypted),
              kSite1 + " key 12345678");
}

TEST(DataFile, TheTextEndsAtItsFirstZeroByte) {
    std::string text = kSite1 + " key";
    // The zero is added as a string of length 1, because a literal with a zero inside would be cut
    // there before it reached the encoder.
    std::string with_zero = text + std::string(1, '\0') + " more tokens";
    for (Form f : {Form::kMasked, Form::kEncrypted})
        EXPECT_EQ(decoded(encode(with_zero, f)), text) << test::form_name(f);
}

TEST(DataFile, ReadsAtMostOneMebibyte) {
    // The identifier and the blank make the text 39 bytes longer than the limit. The surplus is
    // dropped and the rest still decodes; it is not an error.
    std::string text = kSite1 + " " + std::string(kDataFileReadLimit, 'k');
    std::string got = decoded(encode(text, Form::kMasked));
    EXPECT_EQ(got.size(), kDataFileReadLimit);
    EXPECT_EQ(got, text.substr(0, kDataFileReadLimit));
}

TEST(DataFile, TheDeploymentsKeysFromTheSettingsAreUsed) {
    test::IsolatedUser user;
    DataFileKey key = default_data_file_key();
    // One changed byte is enough to make this a different key from the built-in one.
    key[0] ^= 0x55;
    test::set_registry_value(kSettingsKey, "datakey", REG_BINARY,
                             std::vector<std::uint8_t>(key.begin(), key.end()));
    const std::string text = kSite1 + " key 1 0.0.0.0 0.0.0.0 1 h";
    const std::string path = user.data_file("f.ktd");
    DecodedText out;
    test::write_all(path, encode_encrypted(text, key));
    // No keys are passed here, so the value just stored in the registry has to reach the decoder
    // through the settings.
    ASSERT_EQ(decode_data_file(path, DataFileForm::kMaskedOrEncrypted, out), 1);
    EXPECT_EQ(out.text(), text);
    test::write_all(path, encode_encrypted(text, default_data_file_key()));
    DecodedText other;
    // A wrong key need not be noticed: the pad of the garbled last block can be valid by chance.
    // Both a failure and a different text are therefore accepted.
    EXPECT_TRUE(decode_data_file(path, DataFileForm::kMaskedOrEncrypted, other) == 0 ||
                other.text() != text);
    EXPECT_EQ(
        decode_data_file(user.data_file("missing.ktd"), DataFileForm::kMaskedOrEncrypted, other),
        0);
}

// Every prefix and every single-byte flip of small files of both forms decodes or fails
// cleanly, and the five walks run over whatever comes out.
TEST(DataFile, TruncationAndBitFlipSweep) {
    // The first record has two ranges and two hosts, one of them a URL; the second has an
    // identifier that runs on into "x" and ends in "-1". Cuts and flips thus hit counts, addresses
    // and names alike.
    const std::string text = kSite1 + " a2V5 info 2 10.0.0.0 255.0.0.0 0.0.0.0 0.0.0.0 2 h " +
                             "http://h/p\n" + kSite1 + "x b 3 1 1.2.3.4 0.0.0.0 1 -1\n";
    const DataFileKeys keys{default_message_mask(), default_data_file_key()};
    // The outcomes are not compared, as damaged text has no expected answer; the walks only have
    // to return. The records are reused from walk to walk, as a caller might do.
    auto walk_all = [](std::string_view t) {
        DirectoryRecord rec;
        ProxyAddress addr;
        for (WalkMode mode : {WalkMode::kName, WalkMode::kAddress}) {
            directory_walk(t, mode == WalkMode::kAddress, "h", mode, "10.1.1.1", rec);
            p2g_site_walk(t, "http://h/p/q", mode, "10.1.1.1", rec);
        }
        directory_proxy_walk(t, true, "h", addr);
        p2g_proxy_walk(t, "H", addr);
    };
    for (Form f : {Form::kMasked, Form::kEncrypted}) {
        const auto file = encode(text, f);
        // The bounds include both the empty prefix and the whole file.
        for (std::size_t n = 0; n <= file.size(); ++n) {
            DecodedText out;
            std::vector<std::uint8_t> prefix(file.begin(), file.begin() + n);
            if (decode_data_bytes(prefix, DataFileForm::kMaskedOrEncrypted, keys, out))
                walk_all(out.text());
        }
        for (std::size_t i = 0; i < file.size(); ++i) {
            // The lowest bit turns a byte into its neighbour, the highest moves it into or out of
            // the ASCII range.
            for (std::uint8_t bit : {0x01, 0x80}) {
                auto flipped = file;
                flipped[i] ^= bit;
                DecodedText out;
                if (decode_data_bytes(flipped, DataFileForm::kMaskedOrEncrypted, keys, out))
                    walk_all(out.text());
            }
        }
    }
}

TEST(TokenReader, SplitsOnRunsOfBlankTabCrLf) {
    TokenReader tr(" \t a\r\n\r\nbb  c\t");
    EXPECT_EQ(tr.next(), "a");
    EXPECT_EQ(tr.next(), "bb");
    EXPECT_EQ(tr.next(), "c");
    // The tab left after "c" gives no empty token: the end is reported as no value.
    EXPECT_EQ(tr.next(), std::nullopt);
    EXPECT_FALSE(tr.skip(1));
    // Skipping no tokens succeeds even at the end of the text.
    EXPECT_TRUE(tr.skip(0));
}

// Reading stops at the first non-digit, so "4x" is 4 and "x4" is 0, and a number too large is held
// at 2147483647. Vertical tab and form feed do not separate tokens but are blanks to atoi, so a
// token may start with them.
TEST(CountValue, ReadsAsAtoiDoes) {
    struct Case {
        const char* token;
        long value;
    } cases[] = {{"12", 12}, {"0012", 12}, {"-3", -3}, {"+7", 7},    {"4x", 4},
                 {"x4", 0},  {"", 0},      {"\v5", 5}, {"\f-2", -2}, {"99999999999", 2147483647}};
    for (const auto& c : cases) EXPECT_EQ(count_value(c.token), c.value) << c.token;
}

}  // namespace
}  // namespace vtapa

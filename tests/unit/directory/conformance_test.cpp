// SPDX-License-Identifier: Apache-2.0
// The directories, the P2G site list and the intranet key file as another producer may
// write them, built here byte by byte from their layouts (mask by hand, pad count and pad
// bytes of our choosing, OpenSSL's MD5); and the reverse: what our producers write, read
// back by a literal reader of those layouts written here.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "crypto/blowfish.h"
#include "directory/data_file.h"
#include "directory/intranet_key.h"
#include "directory/p2g_site_list.h"
#include "directory/server_directory.h"
#include "platform/winsock.h"
#include "settings/built_in_values.h"
#include "settings/data_folder.h"
#include "strict_padded_buffer.h"
#include "test_support.h"
#include "tool_run.h"

namespace vtapa {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::open_strictly;

// Site identifiers in both letter cases, as other producers may write them.
const std::string kIdA = "{0a1B2c3D-4e5F-6a7B-8c9D-0e1F2a3B4c5D}";
const std::string kIdB = "{FFFFFFFF-0000-1111-2222-333333333333}";

Bytes md5(std::span<const std::uint8_t> data) {
    Bytes out(16);
    unsigned int n = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_md5(), nullptr), 1);
    return out;
}

Bytes filler(std::size_t n, std::uint8_t seed) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + 37 * i);
    return out;
}

// Byte i XORed with mask byte i mod 16.
Bytes mask_by_hand(std::span<const std::uint8_t> data) {
    const MessageMask& mask = default_message_mask();
    Bytes out(data.begin(), data.end());
    for (std::size_t i = 0; i < out.size(); ++i) out[i] ^= mask[i % 16];
    return out;
}
Bytes masked(std::string_view text) {
    return mask_by_hand(as_bytes(text));
}

// The padded buffer with a pad count of the canonical value plus 8 * extra_blocks and pad
// bytes that are not zero, enciphered block by block.
Bytes sealed(std::span<const std::uint8_t> plain, std::span<const std::uint8_t> key,
             std::size_t extra_blocks) {
    // The count byte, the pad and the plain bytes must together fill whole 8-byte blocks. For 2064
    // plain bytes, 2065 % 8 = 1 gives a pad of 7 and 2072 bytes in total; the outer % 8 turns 8
    // into 0 when no pad is needed, as for 2063. extra_blocks must stay at 31 or less, or the
    // count no longer fits its byte.
    const std::size_t pad = (8 - (plain.size() + 1) % 8) % 8 + 8 * extra_blocks;
    Bytes out{static_cast<std::uint8_t>(pad)};
    // With seed 0xA1 the filler first reaches zero at index 51, and the longest pad used here is 7
    // + 8 * 5 = 47, so no pad byte is zero.
    const Bytes junk = filler(pad, 0xA1);
    out.insert(out.end(), junk.begin(), junk.end());
    out.insert(out.end(), plain.begin(), plain.end());
    BlowfishState st;
    EXPECT_TRUE(keyed_blowfish(key, st));
    blowfish_encrypt_blocks(out, st);
    return out;
}
Bytes encrypted(std::string_view text, std::size_t extra_blocks = 0) {
    return sealed(as_bytes(text), default_data_file_key(), extra_blocks);
}

enum class Form { kMasked, kEncrypted, kEncryptedLongPad };
const Form kForms[] = {Form::kMasked, Form::kEncrypted, Form::kEncryptedLongPad};
// kEncryptedLongPad adds 3 blocks, which is 24 bytes more pad than kEncrypted for the same text. A
// reader must skip by the count byte instead of assuming fewer than 8 pad bytes.
Bytes make(std::string_view text, Form form) {
    switch (form) {
        case Form::kMasked:
            return masked(text);
        case Form::kEncrypted:
            return encrypted(text);
        case Form::kEncryptedLongPad:
            return encrypted(text, 3);
    }
    return {};
}
const char* name(Form form) {
    return form == Form::kMasked ? "masked" : form == Form::kEncrypted ? "encrypted" : "long pad";
}

// ---- public directory ----

// Two records of each layout, separated by runs of every separator, the first token after
// leading separators, no line end at the end.
std::string directory_text(bool with_info) {
    // The site information is the only field that differs between the layouts: it stands between
    // the key and the range count. After that count come the ranges as pairs of address and mask,
    // the host count and the hosts. Record B has one range and one host, record A two of each.
    const std::string info_b = with_info ? " \tOther-Info" : "";
    const std::string info_a = with_info ? "\r\nSite_Info-text" : "";
    return "\r\n \t" + kIdB + "\tS0VZQg==" + info_b + "\r\n1 198.51.100.0 255.255.255.0\n\n" +
           "1 other.example \t\r\n" + kIdA + " S2V5VGV4dEE=" + info_a + " \t 2\r\n" +
           "10.0.0.0 255.0.0.0\t192.0.2.0 255.255.255.0 \n2 a.example  b.example";
}

// gtest constructs the fixture anew for each test, so each test writes its files for a user of its
// own.
class DirectoryInterop : public testing::Test {
  protected:
    test::IsolatedUser user;
    void put(const std::string& file, const Bytes& bytes) {
        test::write_all(user.data_file(file), bytes);
    }
};

TEST_F(DirectoryInterop, PublicDirectoryFromAnotherProducerInEitherLayoutAndForm) {
    // The first 4 bytes of "kt.ini" decide; a shorter record is version 0.
    struct Case {
        const char* what;
        std::optional<Bytes> record;
        // The layout the record selects, read as a little-endian number: bytes 01 10 02 01 are
        // 0x01021001, which means site information is present. A missing file, 0x01021000 and a
        // record of 3 bytes select the layout without it, and bytes after the fourth are ignored.
        bool with_info;
    } cases[] = {
        {"no kt.ini", std::nullopt, false},
        {"0x01021000", Bytes{0x00, 0x10, 0x02, 0x01}, false},
        {"0x01021001", Bytes{0x01, 0x10, 0x02, 0x01}, true},
        {"0x01021001 and more bytes", Bytes{0x01, 0x10, 0x02, 0x01, 0xFF, 0xFF}, true},
        {"3 bytes", Bytes{0x01, 0x10, 0x02}, false},
    };
    for (const auto& c : cases) {
        std::remove(user.data_file("kt.ini").c_str());
        if (c.record) put("kt.ini", *c.record);
        for (Form form : kForms) {
            for (bool with_info : {false, true}) {
                SCOPED_TRACE(std::string(c.what) + ", " + name(form) +
                             (with_info ? ", with site information" : ", without"));
                put("sudatpuk.ktd", make(directory_text(with_info), form));
                char key[kKeyTextSize] = {}, id[kSiteIdSize] = {}, info[kSiteInfoSize] = {};
                // Filled up to the last byte, which stays NUL, so the empty string expected from
                // the layout without site information must have been written by the lookup.
                std::memset(info, 'X', sizeof info - 1);
                const int found = public_directory_lookup("b.example", WalkMode::kName, key, id,
                                                          info, "192.0.2.77");
                // The other layout reads "Site_Info-text" or an address as the range count.
                ASSERT_EQ(found, with_info == c.with_info ? 1 : 0);
                if (!found) continue;
                EXPECT_EQ(id, kIdA);
                EXPECT_STREQ(key, "S2V5VGV4dEE=");
                EXPECT_STREQ(info, with_info ? "Site_Info-text" : "");

                // In address mode the host is itself a dotted address, and here it falls into
                // record B's only range under its mask. The address text is empty, so it cannot be
                // what matches, and null is accepted for outputs the caller does not want.
                EXPECT_EQ(public_directory_lookup("198.51.100.4", WalkMode::kAddress, nullptr, id,
                                                  nullptr, ""),
                          1);
                EXPECT_EQ(id, kIdB);
                std::uint32_t address = 0;
                char text[kAddressTextSize] = {};
                // The proxy address is the first range's address in the record that lists the
                // host; b.example is in record A, the second record of the file.
                ASSERT_EQ(directory_proxy_lookup("b.example", &address, text, sizeof text), 1);
                EXPECT_STREQ(text, "10.0.0.0");
                EXPECT_EQ(address, win32::inet_addr("10.0.0.0"));
            }
        }
    }
}

// ---- intranet key and directory ----

// n plain bytes: arbitrary bytes, the key, the digest of everything before the digest.
Bytes intranet_key_file(std::size_t n, const std::uint8_t key[4], std::size_t extra_blocks) {
    // The n bytes are n - 20 of filler, 4 of key and 16 of digest, so n must be at least 20 or the
    // size wraps. The digest covers the first n - 16 bytes.
    Bytes plain = filler(n - 20, 0x5C);
    plain.insert(plain.end(), key, key + 4);
    const Bytes digest = md5(plain);
    plain.insert(plain.end(), digest.begin(), digest.end());
    const std::string text = default_intranet_key_text();
    // The cipher key is the MD5 of the key text, not the text itself.
    return sealed(plain, md5(as_bytes(text)), extra_blocks);
}

TEST_F(DirectoryInterop, IntranetKeyFileFromAnotherProducer) {
    const std::uint8_t key[4] = {0x0A, 0xB1, 0x2C, 0xFF};
    struct Case {
        std::size_t n, extra_blocks;
        bool ok;
    } cases[] = {
        {2064, 0, true},  {2064, 5, true},  {3001, 0, true}, {4087, 0, true},
        {2063, 0, false}, {2063, 2, false}, {4095, 0, true},
    };
    // The minimum of 2064 holds for the plain length, not the file's: 2063 with 2 extra blocks
    // makes a file of 1 + 16 + 2063 = 2080 bytes, larger than the 2072 of the accepted 2064, and
    // is still refused. At the top, 4095 plain bytes need no pad and fill 4096 bytes.
    for (const auto& c : cases) {
        const Bytes file = intranet_key_file(c.n, key, c.extra_blocks);
        ASSERT_LE(file.size(), kIntranetKeyReadLimit);
        std::uint8_t got[4] = {};
        EXPECT_EQ(decode_intranet_key(file.data(), file.size(), default_intranet_key_text(), got),
                  c.ok ? 1 : 0)
            << c.n << " + " << c.extra_blocks;
        if (c.ok) {
            EXPECT_EQ(0, std::memcmp(got, key, 4)) << c.n;
        }
    }
    // One byte of the arbitrary part changed after the digest was taken.
    Bytes plain = filler(3000, 1);
    plain.insert(plain.end(), key, key + 4);
    const Bytes digest = md5(plain);
    plain.insert(plain.end(), digest.begin(), digest.end());
    plain[1500] ^= 1;
    // Sealed after the damage, so the file deciphers and its padding is in order; the digest
    // comparison is what has to refuse it.
    const Bytes damaged = sealed(plain, md5(as_bytes(std::string(default_intranet_key_text()))), 0);
    std::uint8_t got[4] = {};
    EXPECT_EQ(decode_intranet_key(damaged.data(), damaged.size(), default_intranet_key_text(), got),
              0);
}

TEST_F(DirectoryInterop, IntranetDirectoryIsTheEncryptedFileTheKeyNames) {
    const std::uint8_t key[4] = {0x0A, 0xB1, 0x2C, 0xFF};
    // The record carries an info field although this test puts no kt.ini; the lookup must return
    // it all the same.
    const std::string text =
        "\n" + kIdB + "\tK2\tintra-info\r\n1 10.1.0.0 255.255.0.0 1 intra.example\r\n";
    char id[kSiteIdSize] = {}, info[kSiteInfoSize] = {};
    for (Form form : kForms) {
        SCOPED_TRACE(name(form));
        // The name is the 4 key bytes as lower-case hex, two digits each, so 0x0A becomes "0a".
        put("0ab12cff.ktd", make(text, form));
        // An intranet directory is never read in masked form.
        const int want = form == Form::kMasked ? 0 : 1;
        EXPECT_EQ(intranet_directory_lookup_for_key(key, "intra.example", WalkMode::kName, nullptr,
                                                    id, info, "10.1.200.3"),
                  want);
        if (want) {
            EXPECT_EQ(id, kIdB);
            EXPECT_STREQ(info, "intra-info");
        }
    }
}

// ---- P2G site list ----

TEST_F(DirectoryInterop, P2gSiteListFromAnotherProducer) {
    // Both records accept the client address used below, record A by its only range and record B
    // by its second, so the URL alone decides which one is found. The second field of a record
    // ("field" or "-") has to be stepped over.
    const std::string text = kIdA + "\tfield\tShop-A\r\n1 203.0.113.0 255.255.255.0\r\n" +
                             "2 http://shop.example/shop\tHTTPS://Shop.Example/\r\n" + kIdB +
                             " - Shop-B 2 198.51.100.1 255.255.255.255 203.0.113.0 "
                             "255.255.255.0 1\r\nhttp://shop.example/other/\r\n";
    // A listed URL matches as a prefix of the text, so the entry ending in /shop covers /shopping.
    // Letter case in scheme and host is ignored, but the scheme itself counts: the bare http page
    // is not covered by record A's https entry, so no site is found.
    struct Case {
        const char* url;
        const std::string* id;
        const char* info;
    } cases[] = {
        {"http://shop.example/shopping", &kIdA, "Shop-A"},
        {"https://SHOP.example/anything", &kIdA, "Shop-A"},
        // Covered by the first record, listed only by the second.
        {"http://shop.example/other/page", &kIdB, "Shop-B"},
        {"http://shop.example/", nullptr, nullptr},
    };
    for (Form form : kForms) {
        put("sudatp2g.ktd", make(text, form));
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(name(form)) + " " + c.url);
            char id[kSiteIdSize] = {}, info[kSiteInfoSize] = {};
            ASSERT_EQ(p2g_site_lookup(c.url, WalkMode::kName, id, info, "203.0.113.9"),
                      c.id ? 1 : 0);
            if (!c.id) continue;
            EXPECT_EQ(id, *c.id);
            EXPECT_STREQ(info, c.info);
        }
        std::uint32_t address = 0;
        char address_text[kAddressTextSize] = {};
        // The proxy lookup takes a host name, not a URL, and ignores its letter case. Both records
        // list this host; the first one supplies the address of its first range.
        ASSERT_EQ(p2g_proxy_lookup("SHOP.EXAMPLE", &address, address_text, sizeof address_text), 1);
        EXPECT_STREQ(address_text, "203.0.113.0");
    }
}

// The proxy lookups go past every record that does not list the host, whatever its first
// range's address text; only the text they hand out must fit the callers' 32 bytes.
TEST_F(DirectoryInterop, ProxyLookupsGoPastRecordsThatDoNotListTheHost) {
    // inet_addr reads leading zeros, so a valid dotted text can be long.
    const std::string long_address = std::string(40, '0') + "10.0.0.1";
    // The text is 40 + 8 = 48 characters, too long for a 32-byte buffer. The expected value is
    // written with one leading zero because inet_addr reads such a part as octal, so the first
    // part is 8, not 10.
    ASSERT_EQ(win32::inet_addr(long_address.c_str()), win32::inet_addr("010.0.0.1"));
    // b.example stands in the third record, so the lookup must pass two records whose address text
    // does not fit before it reaches the one it wants.
    put("sudatpuk.ktd", masked(kIdB + " K 1 " + long_address + " 0.0.0.0 1 other.example\n" + kIdA +
                               " K 1 " + long_address + " 0.0.0.0 1 far.example\n" + kIdA +
                               " K 1 192.0.2.1 0.0.0.0 1 b.example\n"));
    put("sudatp2g.ktd", masked(kIdB + " - I 1 " + long_address + " 0.0.0.0 1 http://other/\n" +
                               kIdA + " - I 1 " + long_address + " 0.0.0.0 1 http://far/\n" + kIdA +
                               " - I 1 192.0.2.1 0.0.0.0 1 http://b.example/\n"));
    std::uint32_t address = 0;
    char text[kAddressTextSize] = {};
    EXPECT_EQ(directory_proxy_lookup("b.example", &address, text, sizeof text), 1);
    EXPECT_STREQ(text, "192.0.2.1");
    EXPECT_EQ(p2g_proxy_lookup("b.example", &address, text, sizeof text), 1);
    EXPECT_STREQ(text, "192.0.2.1");
    // A listed host whose address text does not fit gets no address.
    EXPECT_EQ(directory_proxy_lookup("far.example", &address, text, sizeof text), 0);
    EXPECT_EQ(p2g_proxy_lookup("far", &address, text, sizeof text), 0);
}

// ---- the reverse: our producers, read literally ----

// "{", 8 hex digits, "-", 4, "-", 4, "-", 4, "-", 12, "}".
bool braced_guid(std::string_view t) {
    const std::string_view shape = "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}";
    // Keeps t[i] within bounds below. Text after the closing brace is allowed, since only the
    // first 38 characters are compared.
    if (t.size() < shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i)
        if (shape[i] == 'x' ? !std::isxdigit(static_cast<unsigned char>(t[i])) : t[i] != shape[i])
            return false;
    return true;
}

// The text of a data file: masked when its first token, in the first 64 bytes unmasked,
// is a braced GUID; else encrypted.
std::optional<std::string> read_literally(const Bytes& file, bool may_be_masked) {
    if (may_be_masked) {
        // The head is taken from the start of the file, where the mask starts too. A GUID of 38
        // characters fits in 64 bytes only if at most 26 separators precede it; otherwise the file
        // is read as encrypted.
        Bytes head(file.begin(), file.begin() + std::min<std::size_t>(64, file.size()));
        head = mask_by_hand(head);
        std::string_view h = as_text(head);
        const std::size_t start = h.find_first_not_of(" \t\r\n");
        if (start != std::string_view::npos && braced_guid(h.substr(start))) {
            const Bytes plain = mask_by_hand(file);
            std::string text(plain.begin(), plain.end());
            // The text ends at the first NUL; without one, find gives npos and substr keeps the
            // whole text.
            return text.substr(0, text.find('\0'));
        }
    }
    auto plain = open_strictly(file, default_data_file_key());
    if (!plain) return std::nullopt;
    std::string text(plain->begin(), plain->end());
    return text.substr(0, text.find('\0'));
}

std::vector<std::string> tokens(std::string_view text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while ((at = text.find_first_not_of(" \t\r\n", at)) != std::string_view::npos) {
        // For the last token end may be npos: substr then takes the rest, and the next search from
        // npos finds nothing and ends the loop.
        const std::size_t end = text.find_first_of(" \t\r\n", at);
        out.emplace_back(text.substr(at, end - at));
        at = end;
    }
    return out;
}

TEST(ProducerInterop, DataFileEncodingsReadLiterally) {
    const std::string text = directory_text(true);
    // With the count byte, lengths 40, 41 and 47 become 41, 42 and 48, which need at least 7, 6
    // and 0 pad bytes. The cuts may split a token, which does not matter because the text is
    // compared byte for byte.
    for (std::size_t cut : {std::size_t(40), std::size_t(41), std::size_t(47), text.size()}) {
        const std::string t = text.substr(0, cut);
        const Bytes m = encode_masked(t, default_message_mask());
        // Masking leaves a producer no choice, so these bytes are compared directly. The encrypted
        // form has a free pad, so it is deciphered first and only the text is compared.
        EXPECT_EQ(m, masked(t));
        const auto back = read_literally(encode_encrypted(t, default_data_file_key()), false);
        ASSERT_TRUE(back) << cut;
        EXPECT_EQ(*back, t);
    }
}

TEST(ProducerInterop, IntranetKeyFileReadLiterally) {
    const IntranetKey key = {0x0A, 0x1B, 0x2C, 0x3D};
    const Bytes file = encode_intranet_key(key, default_intranet_key_text());
    // A reader takes at most 4096 bytes.
    ASSERT_LE(file.size(), 4096u);
    auto plain = open_strictly(file, md5(as_bytes(std::string(default_intranet_key_text()))));
    ASSERT_TRUE(plain);
    const std::size_t n = plain->size();
    ASSERT_GE(n, 2064u);
    EXPECT_EQ(Bytes(plain->end() - 16, plain->end()), md5(std::span(plain->data(), n - 16)));
    EXPECT_EQ(Bytes(plain->end() - 20, plain->end() - 16), Bytes(key.begin(), key.end()));
    EXPECT_EQ(intranet_directory_name(key.data()), "0a1b2c3d.ktd");
}

// The operator's tool, the producer other installations get their files from.
using test::run_tool;
using test::ToolRun;

TEST(ProducerInterop, PackedFilesReadLiterally) {
    ASSERT_TRUE(test::file_exists(VTAPA_TOOL_FILE)) << "build vtapa_tool first";
    test::IsolatedUser user;
    test::TempDir dir;
    const std::string comment = "# a comment\n\n";
    // The producer takes only server keys the library decodes.
    ToolRun keygen = run_tool("site keygen -o " + dir.file("site.pem"));
    ASSERT_EQ(keygen.status, 0) << keygen.out;
    // The first line of the tool's output is taken as the server key text, and it goes into both
    // records of hosts.
    const std::string key = keygen.out.substr(0, keygen.out.find('\n'));
    const std::string hosts = kIdA + " " + key + " Info-A 1 10.0.0.0 255.0.0.0 2 a.example " +
                              "b.example\n" + comment + kIdB + "\t" + key +
                              "\t Info-B  1 0.0.0.0 0.0.0.0 1 c.example\n";
    const std::string urls = kIdA + " - Info-A 1 10.0.0.0 255.0.0.0 2 http://a.example/ " +
                             "https://b.example/p\n" + comment + kIdB +
                             "\t-\t Info-B  1 0.0.0.0 0.0.0.0 1 http://c.example/\n";
    struct Case {
        const char* args;
        const std::string* records;
        bool may_be_masked;
    } cases[] = {
        {"directory --masked", &hosts, true}, {"directory --encrypted", &hosts, true},
        {"p2g-list --masked", &urls, true},   {"p2g-list", &urls, true},
        {"intranet", &hosts, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        test::write_text(dir.file("records.txt"), *c.records);
        const std::string out = dir.file("out.ktd");
        ToolRun r =
            run_tool(std::string("pack ") + c.args + " " + dir.file("records.txt") + " -o " + out);
        ASSERT_EQ(r.status, 0) << r.out;
        const Bytes file = test::read_all(out);
        ASSERT_LT(file.size(), kDataFileReadLimit);
        auto text = read_literally(file, c.may_be_masked);
        ASSERT_TRUE(text);
        auto want = tokens(*c.records);
        // Record A has 9 tokens in both lists, at indices 0 to 8, so "#", "a" and "comment" are 9
        // to 11. Adding a token to that record or to the comment moves these numbers.
        want.erase(want.begin() + 9, want.begin() + 12);  // the comment
        EXPECT_EQ(tokens(*text), want);
    }

    ToolRun r = run_tool("pack intrakey 0a1b2c3d -o " + dir.file("intrakey.ktd"));
    ASSERT_EQ(r.status, 0) << r.out;
    const Bytes file = test::read_all(dir.file("intrakey.ktd"));
    ASSERT_LE(file.size(), 4096u);
    auto plain = open_strictly(file, md5(as_bytes(std::string(default_intranet_key_text()))));
    ASSERT_TRUE(plain);
    ASSERT_GE(plain->size(), 2064u);
    EXPECT_EQ(Bytes(plain->end() - 16, plain->end()),
              md5(std::span(plain->data(), plain->size() - 16)));
    // The tool gets the key as hex on its command line and must store it as 4 raw bytes just
    // before the digest.
    EXPECT_EQ(test::to_hex(Bytes(plain->end() - 20, plain->end() - 16)), "0a1b2c3d");
}

}  // namespace
}  // namespace vtapa

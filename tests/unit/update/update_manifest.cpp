// SPDX-License-Identifier: Apache-2.0
// The signed manifest and the trust file: what verifies, and that nothing else does — every
// cut and every changed byte of a signed manifest, another key, a text in any form but the
// one written.
#include "update/update_manifest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/bytes.h"
#include "signed_set.h"
#include "update/update_trust.h"

namespace vtapa {
namespace {

using test::TestSigner;

// The seven files of one update: three name versions, four hold the data those versions cover. The
// tests derive their expected entries from these texts: sudatpuk.v02 gets 0x1021001 from
// sudatlst.ktd, and sudatp2gb.ktd gets 0x2A from sudatp2g.ver. Changing a text here therefore
// changes the versions, sizes and digests expected below.
const std::map<std::string, std::string> kSet = {
    {"sudatlst.ktd", "version_1021001\r\n"}, {"ktco.ver", "version_1\r\n"},
    {"sudatp2g.ver", "version_2A\r\n"},      {"sudatpuk.v02", "directory bytes"},
    {"ktco.ktd", "client options\n"},        {"sudatp2g.ktd", "p2g list"},
    {"sudatp2gb.ktd", "check table"},
};
constexpr std::int64_t kCreated = 1767323045;  // 2026-01-02T03:04:05Z

// Builds the keys by passing the signer's own trust line through parse_trust_text, so the manifest
// tests rely on that parser too. The check is an EXPECT because gtest's ASSERT macros cannot be
// used in a function that returns a value; a failure is reported and the test goes on.
TrustedKeys trusting(const TestSigner& signer) {
    TrustedKeys keys;
    std::string error;
    EXPECT_TRUE(parse_trust_text(signer.trust_line() + "\n", keys, error)) << error;
    return keys;
}

// With out left null only the verdict is wanted; a test that reads the fields passes a manifest to
// fill.
ManifestCheck check(const std::string& file, const TrustedKeys& keys,
                    UpdateManifest* out = nullptr) {
    return verify_manifest(as_bytes(file), keys, out);
}

TEST(UpdateManifest, SignedSetVerifiesWithItsFields) {
    TestSigner a(test::kSecretA);
    const std::string file = a.sign_set(42, kSet, kCreated);
    // Cutting at the first "file " leaves just the four header lines, so their order and spelling
    // are pinned byte for byte.
    EXPECT_EQ(
        file.substr(0, file.find("file ")),
        "vtapa-update-manifest 1\nsequence 42\ncreated 2026-01-02T03:04:05Z\nkey " + a.id() + "\n");
    // The leading line break ties the match to the start of a line. The size is that of "check
    // table", 11 bytes, and the version is written as eight uppercase hex digits.
    EXPECT_NE(file.find("\nfile sudatp2gb.ktd 0x0000002A 11 "), std::string::npos) << file;

    UpdateManifest m;
    // An ASSERT, since the fields below mean nothing unless the manifest verified.
    ASSERT_EQ(check(file, trusting(a), &m), ManifestCheck::kVerified);
    EXPECT_EQ(m.sequence, 42u);
    EXPECT_EQ(m.created, kCreated);
    EXPECT_EQ(m.key_id, a.id());
    ASSERT_EQ(m.files.size(), kSet.size());
    const ManifestEntry* e = m.find("sudatpuk.v02");
    ASSERT_NE(e, nullptr);
    // The version text is read as hex: "version_1021001" becomes 0x1021001. The size is the length
    // of "directory bytes", 15.
    EXPECT_EQ(e->version, 0x1021001u);
    EXPECT_EQ(e->size, 15u);
    EXPECT_EQ(e->digest, *sha256(as_bytes(kSet.at("sudatpuk.v02"))));
    // A name that the manifest does not list gives a null pointer, so callers must test the result
    // before using it.
    EXPECT_EQ(m.find("sudatcfg.ktd"), nullptr);
}

TEST(UpdateManifest, EveryCutAndEveryChangedByteIsRefused) {
    TestSigner a(test::kSecretA);
    const TrustedKeys keys = trusting(a);
    const std::string file = a.sign_set(7, kSet, kCreated);
    // The loop stops one short of the full length, because the whole file is the one prefix that
    // does verify.
    for (std::size_t n = 0; n < file.size(); ++n)
        EXPECT_NE(check(file.substr(0, n), keys), ManifestCheck::kVerified) << "cut at " << n;
    for (std::size_t i = 0; i < file.size(); ++i) {
        // Three kinds of damage to each byte: 0x01 turns one digit into its neighbour ('0' to
        // '1'), 0x20 switches the case of a letter ('a' to 'A'), and 0x80 takes an ASCII byte out
        // of ASCII.
        for (std::uint8_t x : {0x01, 0x20, 0x80}) {
            std::string changed = file;
            changed[i] = char(changed[i] ^ x);
            EXPECT_NE(check(changed, keys), ManifestCheck::kVerified)
                << "byte " << i << " ^ " << int(x);
        }
    }
    // Bytes after a complete manifest count as damage too, even a single line break or a second
    // copy of the same valid file.
    EXPECT_NE(check(file + "\n", keys), ManifestCheck::kVerified);
    EXPECT_NE(check(file + file, keys), ManifestCheck::kVerified);
}

TEST(UpdateManifest, KeysTheTrustFileDoesNotHold) {
    TestSigner a(test::kSecretA), b(test::kSecretB);
    const std::string by_b = b.sign_set(3, kSet, kCreated);
    // The key line names b, which the trusted keys lack, so the answer is an unknown key and not a
    // bad signature.
    EXPECT_EQ(check(by_b, trusting(a)), ManifestCheck::kUnknownKey);
    // Named as a's key but signed by b: the signature is not a's.
    UpdateManifest m = TestSigner::manifest_of(3, kSet, kCreated);
    // The id has to be replaced before the signed text is built, because the key line is part of
    // what b then signs.
    m.key_id = a.id();
    EXPECT_EQ(check(b.sign_text(manifest_signed_text(m)), trusting(a)),
              ManifestCheck::kBadSignature);
    // With both keys trusted, either one's set verifies.
    TrustedKeys both = trusting(a);
    both.push_back(trusting(b).front());
    EXPECT_EQ(check(by_b, both), ManifestCheck::kVerified);
    // An empty key list trusts nobody; it does not switch the check off.
    EXPECT_EQ(check(by_b, {}), ManifestCheck::kUnknownKey);
}

// Texts that a signer could sign but that are not the one form: refused before any key is
// asked, so no two texts mean the same set.
TEST(UpdateManifest, OnlyTheWrittenFormIsRead) {
    TestSigner a(test::kSecretA);
    // 64 lowercase hex digits, the written length of a SHA-256 digest. It matches no real content,
    // which does not matter here: parse_manifest is given the manifest alone.
    const std::string digest(64, 'a');
    const std::string head =
        "vtapa-update-manifest 1\nsequence 5\ncreated 2026-01-02T03:04:05Z\nkey " + a.id() + "\n";
    const std::string line = "file ktco.ver 0x00000001 12 " + digest + "\n";
    // The baseline: head and line are accepted as they stand, so the refusals below come from what
    // each case changes.
    ASSERT_TRUE(parse_manifest(as_bytes(a.sign_text(head + line))));
    // The cases reuse parts of head by offset: the first line is 24 bytes long and "sequence 5"
    // with its line break 11, so head.substr(35) begins at "created". The last 17 bytes of head
    // are the 16-digit key id and its line break. The sequence 9223372036854775808 is 2^63, one
    // more than a signed 64-bit number can hold.
    const std::string cases[] = {
        "vtapa-update-manifest 2\n" + head.substr(24) + line,
        "vtapa-update-manifest 1\nsequence 05\n" + head.substr(36) + line,
        "vtapa-update-manifest 1\nsequence 0\n" + head.substr(35) + line,
        "vtapa-update-manifest 1\nsequence 9223372036854775808\n" + head.substr(35) + line,
        "vtapa-update-manifest 1\nsequence 5\ncreated 2026-02-30T03:04:05Z\nkey " + a.id() + "\n" +
            line,
        "vtapa-update-manifest 1\nsequence 5\ncreated 2026-01-02T03:04:05z\nkey " + a.id() + "\n" +
            line,
        "vtapa-update-manifest 1\nsequence 5\ncreated 2026-01-02 03:04:05\nkey " + a.id() + "\n" +
            line,
        "vtapa-update-manifest 1\nsequence 5\nkey " + a.id() + "\n" + line,
        head.substr(0, head.size() - 17) + "0123456789ABCDEF\n" + line,
        head + "file ktco.ver 0x0000001a 12 " + digest + "\n",
        head + "file ktco.ver 1 12 " + digest + "\n",
        head + "file ktco.ver 0x00000001 012 " + digest + "\n",
        head + "file ktco.ver 0x00000001 12 " + std::string(64, 'A') + "\n",
        head + "file ktco.ver 0x00000001 12 " + digest.substr(1) + "\n",
        head + "file ktco.ver  0x00000001 12 " + digest + "\n",
        head + "file ktco.ver 0x00000001 12 " + digest + " \n",
        head + "file ktco.ver 0x00000001 12 " + digest + "\r\n",
        head + "file sudatcfg/x 0x00000001 12 " + digest + "\n",
        head + "file averylongname.ktd 0x00000001 12 " + digest + "\n",
        head + line + line,
        head + line + "\n",
        head + "note hello\n",
    };
    // Each text is properly signed before it is parsed, so a refusal is due to its form and not to
    // a missing signature.
    for (const std::string& text : cases)
        EXPECT_FALSE(parse_manifest(as_bytes(a.sign_text(text)))) << text;
    // A signature line of another length, or with more after it.
    const std::string good = a.sign_text(head + line);
    // Takes three characters off the end and puts two back, which leaves the signature line one
    // character short.
    EXPECT_FALSE(parse_manifest(as_bytes(good.substr(0, good.size() - 3) + "=\n")));
    EXPECT_FALSE(parse_manifest(as_bytes(good + "signature x\n")));
}

// The round trip covers the epoch, a leap day, and the last second that a four-digit year can
// express.
TEST(UpdateManifest, TimesBothWays) {
    for (std::int64_t t : {std::int64_t(0), std::int64_t(951782400) /* 2000-02-29 */, kCreated,
                           std::int64_t(253402300799) /* 9999-12-31T23:59:59Z */})
        EXPECT_EQ(parse_manifest_time(manifest_time_text(t)), t) << t;
    // A fixed text as well, since a round trip alone would also pass if both directions shared the
    // same error.
    EXPECT_EQ(manifest_time_text(951782400), "2000-02-29T00:00:00Z");
    // Each text breaks one rule: a day or field out of range, a missing leading zero, an offset in
    // place of "Z", or a sign where a digit belongs.
    for (const char* bad : {"2001-02-29T00:00:00Z", "2026-01-02T24:00:00Z", "2026-13-02T00:00:00Z",
                            "2026-01-02T00:60:00Z", "2026-1-02T00:00:00Z",
                            "2026-01-02T00:00:00+00:00", "+026-01-02T00:00:00Z"})
        EXPECT_FALSE(parse_manifest_time(bad)) << bad;
}

TEST(TrustFile, KeyLinesAndWhatTrustsNothing) {
    TestSigner a(test::kSecretA), b(test::kSecretB);
    const std::string line_a = a.trust_line(), line_b = b.trust_line();
    EXPECT_EQ(line_a, "ed25519 11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo= 21fe31dfa154a261");
    // Drops the last field, the key's identifier, which a trust line may leave out.
    const std::string without_id = line_a.substr(0, line_a.rfind(' '));

    TrustedKeys keys;
    std::string error;
    // Comments, empty lines, leading blanks and CRLF line ends are all passed over, and the keys
    // keep the order of their lines.
    ASSERT_TRUE(parse_trust_text("# the operator's keys\r\n\n" + line_a + "\r\n  " + line_b + "\n",
                                 keys, error))
        << error;
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].id, a.id());
    EXPECT_EQ(keys[1].id, b.id());
    ASSERT_TRUE(parse_trust_text(without_id, keys, error)) << error;
    EXPECT_EQ(keys.at(0).id, a.id());

    struct Bad {
        std::string text;
        std::string error;
    };
    std::string many;
    // 33 keys, one above the limit of 32. The first byte differs in each, so the limit is what
    // refuses the text and not the check for duplicates.
    for (int i = 0; i < 33; ++i) {
        Ed25519PublicKey k{};
        k[0] = std::uint8_t(i);
        many += trust_line(k) + "\n";
    }
    // Errors found in a line carry its number, counted from 1; an empty list or too many keys
    // concerns the whole text and carries none. The key text ending in "R==" is still 44
    // characters long but decodes to 31 bytes, one too few.
    const Bad cases[] = {
        {"", "it holds no key"},
        {"# nothing but a comment\n\n", "it holds no key"},
        {without_id + " " + b.id(),
         "line 1: the key's identifier is " + a.id() + ", not " + b.id()},
        {line_a + "\n" + without_id, "line 2: key " + a.id() + " is listed twice"},
        {"ed448" + line_a.substr(7), "line 1: not \"ed25519 BASE64 [KEY-ID]\""},
        {"ed25519", "line 1: not \"ed25519 BASE64 [KEY-ID]\""},
        {line_a + " extra", "line 1: not \"ed25519 BASE64 [KEY-ID]\""},
        {"ed25519 11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHUR==",
         "line 1: the key is not Base64 of 32 bytes"},
        {"ed25519 11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo",
         "line 1: the key is not Base64 of 32 bytes"},
        {"ed25519 11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPc*URo=",
         "line 1: the key is not Base64 of 32 bytes"},
        {many, "more than 32 keys"},
    };
    for (const Bad& c : cases) {
        EXPECT_FALSE(parse_trust_text(c.text, keys, error)) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
        // On the first pass keys still holds a's key from the successful parse above, so this also
        // shows that a failed parse clears what was there before.
        EXPECT_TRUE(keys.empty());
    }
}

}  // namespace
}  // namespace vtapa

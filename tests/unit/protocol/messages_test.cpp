// SPDX-License-Identifier: Apache-2.0
// The wire module against tests/data/wapa/messages.case, where every message is written out
// byte by byte apart from the module: what each writer lays out, and what each reader takes
// from the same bytes.
#include "protocol/messages.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "case_file.h"

namespace vtapa {
namespace {

using test::CaseFile;
using Bytes = std::vector<std::uint8_t>;
using Key = std::array<std::uint8_t, kSessionKeyLength>;

const CaseFile& data() {
    static const CaseFile file = CaseFile::load("wapa/messages.case");
    return file;
}
Bytes expected(const std::string& what) {
    return data().bytes(data().get(what), "bytes");
}
std::string input(const char* name) {
    return data().text(name);
}
Bytes input_bytes(const char* name) {
    return data().bytes(name);
}
Key key() {
    const Bytes k = input_bytes("key");
    Key out{};
    EXPECT_EQ(k.size(), out.size());
    std::copy_n(k.begin(), std::min(k.size(), out.size()), out.begin());
    return out;
}

template <class Write>
Bytes written(Write&& write) {
    ByteWriter w(1 << 16);
    write(w);
    EXPECT_TRUE(w.ok());
    return w.take();
}
Bytes header(std::uint32_t service, std::uint32_t kind, std::uint32_t third, std::uint32_t fourth) {
    std::array<std::uint8_t, kHeaderSize> h;
    h.fill(0xEE);
    build_header(h, service, kind, third, fourth);
    return Bytes(h.begin(), h.end());
}
Bytes of(std::span<const std::uint8_t> b) {
    return Bytes(b.begin(), b.end());
}

TEST(Messages, EveryWriterLaysOutTheBytesOfItsCase) {
    const std::string id = input("id"), url = input("url");
    const Key k = key();
    const Bytes secret = input_bytes("secret");
    const struct {
        const char* what;
        std::function<Bytes()> write;
    } writers[] = {
        {"frame prefix declaring 0x01020304", [] { return of(frame_prefix(0x01020304)); }},
        {"a frame around \"abc\"", [] { return framed(as_bytes("abc")); }},
        {"header 2, 5 over other bytes", [] { return header(2, 5, 4, 0); }},
        {"header with every field set",
         [] { return header(0x01020304, 1, 0xA0B0C0D0, 0xFFFFFFFF); }},
        {"authentication request",
         [&] { return written([&](ByteWriter& w) { write_authentication_request(w, id, url); }); }},
        {"keyword client unsupported",
         [] { return of(keyword_bytes(Keyword::kClientUnsupported)); }},
        {"keyword enabled", [] { return of(keyword_bytes(Keyword::kEnabled)); }},
        {"keyword no record", [] { return of(keyword_bytes(Keyword::kNoRecord)); }},
        {"maintenance notice",
         [] { return written([](ByteWriter& w) { write_maintenance_notice(w, 0); }); }},
        {"maintenance notice, fourth field 5",
         [] { return written([](ByteWriter& w) { write_maintenance_notice(w, 5); }); }},
        {"session key message",
         [&] { return written([&](ByteWriter& w) { write_session_key_message(w, 2, 0, k); }); }},
        {"authentication confirmation",
         [&] {
             return written([&](ByteWriter& w) { write_authentication_confirmation(w, k, url); });
         }},
        {"answer null",
         [] {
             return written(
                 [](ByteWriter& w) { write_authentication_answer(w, 4, 0, '1', Answer::kNull); });
         }},
        {"answer badpassword",
         [] {
             return written([](ByteWriter& w) {
                 write_authentication_answer(w, 4, 0, '1', Answer::kBadPassword);
             });
         }},
        {"answer secret, status 0, kind 9, fourth field 3",
         [&] {
             return written([&](ByteWriter& w) {
                 write_authentication_answer(w, 9, 3, '0', Answer::kSecret, secret);
             });
         }},
        {"registration request",
         [] {
             return written(
                 [](ByteWriter& w) { write_registration_request(w, input_bytes("blob")); });
         }},
        {"registration issue",
         [&] { return written([&](ByteWriter& w) { write_registration_issue(w, 2, 0, id, k); }); }},
        {"registration submission",
         [&] {
             return written([&](ByteWriter& w) {
                 write_registration_submission(w, id, input_bytes("sealed"));
             });
         }},
        {"registration result",
         [] { return written([](ByteWriter& w) { write_registration_result(w, 6, 0); }); }},
        {"registration result with another text",
         [] { return written([](ByteWriter& w) { write_registration_result(w, 6, 0, "NOPE"); }); }},
    };
    ASSERT_EQ(std::size(writers), data().cases().size()) << "a case without its writer";
    for (const auto& w : writers) {
        SCOPED_TRACE(w.what);
        EXPECT_EQ(w.write(), expected(w.what));
    }
}

TEST(Messages, ReadersTakeTheSameBytesApart) {
    const std::string id = input("id"), url = input("url");
    const Bytes k = input_bytes("key");

    EXPECT_EQ(frame_total(expected("frame prefix declaring 0x01020304")), 0x01020304u);
    Bytes frame = expected("a frame around \"abc\"");
    EXPECT_EQ(as_text(reply_body(frame, 3)), "abc");

    // The readers give views into the bytes they read: these stay while they are looked at.
    const Bytes request_bytes = expected("authentication request");
    const auto request = read_authentication_request(request_bytes);
    ASSERT_TRUE(request.message);
    EXPECT_EQ(request.message->client_id, id);
    EXPECT_EQ(request.message->url, url);

    const struct {
        const char* what;
        FirstReply is;
    } firsts[] = {
        {"keyword client unsupported", FirstReply::kClientUnsupported},
        {"keyword enabled", FirstReply::kEnabled},
        {"keyword no record", FirstReply::kNoRecord},
        {"maintenance notice", FirstReply::kMaintenance},
        {"maintenance notice, fourth field 5", FirstReply::kMaintenance},  // any fourth field
        {"session key message", FirstReply::kSealed},
    };
    for (const auto& f : firsts) EXPECT_EQ(classify_first_reply(expected(f.what)), f.is) << f.what;

    const Bytes session_bytes = expected("session key message");
    const auto session = read_session_key_message(session_bytes);
    ASSERT_TRUE(session);
    EXPECT_EQ(of(*session), k);
    const Bytes confirmation_bytes = expected("authentication confirmation");
    const auto confirmation = read_authentication_confirmation(confirmation_bytes);
    ASSERT_TRUE(confirmation.message);
    EXPECT_EQ(of(*confirmation.message), k);

    Bytes null = expected("answer null"), bad = expected("answer badpassword"),
          secret = expected("answer secret, status 0, kind 9, fourth field 3");
    const auto a_null = read_authentication_answer(null);
    const auto a_bad = read_authentication_answer(bad);
    const auto a_secret = read_authentication_answer(secret);
    ASSERT_TRUE(a_null && a_bad && a_secret);
    EXPECT_TRUE(a_null->status_one);
    EXPECT_EQ(a_null->answer, Answer::kNull);
    EXPECT_EQ(a_bad->answer, Answer::kBadPassword);
    EXPECT_FALSE(a_secret->status_one);
    EXPECT_EQ(a_secret->answer, Answer::kSecret);
    EXPECT_EQ(of(a_secret->encrypted_secret), input_bytes("secret"));

    const Bytes blob_bytes = expected("registration request");
    const auto blob = read_registration_request(blob_bytes);
    ASSERT_TRUE(blob.message);
    EXPECT_EQ(of(*blob.message), input_bytes("blob"));
    std::string issued;
    Key issued_key{};
    ASSERT_TRUE(read_registration_issue(expected("registration issue"), issued, issued_key));
    EXPECT_EQ(issued, id);
    EXPECT_EQ(Bytes(issued_key.begin(), issued_key.end()), k);
    const Bytes submission_bytes = expected("registration submission");
    const auto text = read_registration_submission(submission_bytes, id);
    ASSERT_TRUE(text.message);
    EXPECT_EQ(*text.message, "YWJj");
    EXPECT_EQ(read_registration_result(expected("registration result")),
              RegistrationResult::kSuccess);
    EXPECT_EQ(read_registration_result(expected("registration result with another text")),
              RegistrationResult::kNotSuccess);
}

// A reader never takes a message of another kind, nor one cut short.
TEST(Messages, ReadersRefuseWhatIsNotTheirMessage) {
    const std::string id = input("id");
    const Bytes request = expected("authentication request");
    const Bytes issue = expected("registration issue");

    EXPECT_FALSE(frame_total(Bytes(request.begin(), request.begin() + 8)));
    const Bytes frame = expected("a frame around \"abc\"");
    EXPECT_FALSE(frame_total(std::span(frame).first(7)));
    // A prefix whose body did not come is no body, even where the count would fit one.
    auto lone = frame_prefix(16);
    EXPECT_TRUE(reply_body(lone, 8).empty());
    EXPECT_STREQ(read_authentication_request(expected("registration request")).refusal,
                 "not an authentication request");
    Bytes no_blank = expected("header 2, 5 over other bytes");
    no_blank[4] = 1;
    no_blank[8] = 1;  // now an authentication request, with no text at all
    EXPECT_STREQ(read_authentication_request(no_blank).refusal, "no client identifier and URL");
    EXPECT_FALSE(read_registration_request(request).message);

    const Bytes session = expected("session key message");
    EXPECT_FALSE(read_session_key_message(Bytes(session.begin(), session.end() - 1)));
    EXPECT_FALSE(read_session_key_message(issue));
    EXPECT_FALSE(read_authentication_confirmation(session).message);

    std::string out = "untouched";
    Key k{};
    Bytes over_limit = issue;
    over_limit[16] = 5;  // the fourth field: authentication would take it, registration not
    EXPECT_FALSE(read_registration_issue(over_limit, out, k));
    EXPECT_FALSE(read_registration_issue(Bytes(issue.begin(), issue.begin() + 119), out, k));
    EXPECT_EQ(out, "untouched");
    // 120 bytes hold the identifier and 17 bytes of the key; the rest reads as zeros.
    ASSERT_TRUE(read_registration_issue(Bytes(issue.begin(), issue.begin() + 120), out, k));
    EXPECT_EQ(out, id);
    EXPECT_EQ(k[16], input_bytes("key")[16]);
    EXPECT_EQ(k[17], 0);

    EXPECT_STREQ(
        read_registration_submission(expected("registration submission"), "{another}").refusal,
        "message 3 names another client identifier");
    Bytes answer = expected("answer null");
    EXPECT_FALSE(read_authentication_answer(std::span(answer).first(kAnswerMinSize - 1)));
    Bytes result = expected("registration result");
    result[16] = 5;
    EXPECT_EQ(read_registration_result(result), RegistrationResult::kOtherHeader);
}

TEST(Messages, CheckHeaderTable) {
    using enum HeaderCheck;
    struct Case {
        std::uint32_t service, kind, fourth;  // of the header received
        std::size_t size;
        std::uint32_t want_service, want_kind, limit;
        HeaderCheck result;
    } cases[] = {
        {1, 2, 0, 64, 1, 2, 4, kFits},
        {1, 2, 4, 64, 1, 2, 4, kFits},
        {1, 2, 5, 64, 1, 2, 4, kOverLimit},
        {1, 2, 0xFFFFFFFF, 64, 1, 2, 4, kOverLimit},  // unsigned comparison
        {2, 6, 5, 200, 2, 6, 4, kOverLimit},
        {4, 2, 0, 87, 4, 2, 4, kFits},
        {1, 2, 0, 64, 2, 2, 4, kOther},  // other service
        {1, 3, 0, 64, 1, 2, 4, kOther},  // other step
        {1, 2, 5, 64, 1, 3, 4, kOther},  // a wrong step fails before the limit counts
        {1, 2, 0, 63, 1, 2, 4, kOther},  // too short to hold a header
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> body(c.size < 64 ? 64 : c.size, 0x5A);
        build_header(std::span(body).first<64>(), c.service, c.kind, 4, c.fourth);
        EXPECT_EQ(check_header(std::span(body).first(c.size), c.want_service, c.want_kind, c.limit),
                  c.result)
            << c.service << "," << c.kind << "," << c.fourth << " size " << c.size;
    }
    std::array<std::uint8_t, 64> wrong_magic;
    build_header(wrong_magic, 1, 2, 4, 0);
    wrong_magic[3] ^= 1;
    EXPECT_EQ(check_header(wrong_magic, 1, 2, 4), kOther);
}

// Every prefix and every single-byte flip of every case, through every reader: none may
// read outside the bytes it is given (the sanitizer builds watch), whatever it makes of them.
TEST(Messages, TruncationAndFlipSweep) {
    const std::string id = input("id");
    auto read_all = [&](std::span<std::uint8_t> b) {
        (void)frame_total(b);
        (void)reply_body(b, int(b.size()));
        (void)read_authentication_request(b);
        (void)classify_first_reply(b);
        (void)read_session_key_message(b);
        (void)read_authentication_confirmation(b);
        (void)read_authentication_answer(b);
        (void)read_registration_request(b);
        std::string out;
        Key k;
        (void)read_registration_issue(b, out, k);
        (void)read_registration_submission(b, id);
        (void)read_registration_result(b);
    };
    for (const CaseFile::Case& c : data().cases()) {
        const Bytes whole = data().bytes(c, "bytes");
        for (std::size_t n = 0; n <= whole.size(); ++n) {
            Bytes cut(whole.begin(), whole.begin() + long(n));
            read_all(cut);
        }
        for (std::size_t i = 0; i < whole.size(); ++i) {
            Bytes flipped = whole;
            flipped[i] ^= 0xFF;
            read_all(flipped);
        }
    }
}

}  // namespace
}  // namespace vtapa

// SPDX-License-Identifier: Apache-2.0
// A key keeps the OpenSSL objects it made; they must never outlive the numbers they were
// made from, however the numbers change, and one key must serve several threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "crypto/rsa_envelope.h"
#include "crypto/rsa_key.h"
#include "rsa_test_keys.h"

namespace vtapa {
namespace {

using test::copy_key;
using test::shared_key;

const std::vector<std::uint8_t> kPlain = {'s', 'e', 's', 's', 'i', 'o', 'n'};

// The 7 bytes of kPlain fit one block, so the output is exactly 256 bytes. A failed seal is
// recorded by EXPECT and the buffer is returned all the same, since ASSERT cannot be used in a
// function that returns a value.
std::vector<std::uint8_t> seal(const RsaKey& key) {
    std::vector<std::uint8_t> out(256);
    EXPECT_EQ(rsa_seal(kPlain, out, &key), 256);
    return out;
}

// True only when the length and the bytes both match, so a key that fails to open and one that
// opens to other bytes both give false.
bool opens(const std::vector<std::uint8_t>& sealed, const RsaKey& key) {
    std::vector<std::uint8_t> out(214);
    const int n = rsa_open(sealed, out, &key);
    return n == static_cast<int>(kPlain.size()) &&
           std::equal(kPlain.begin(), kPlain.end(), out.begin());
}

// Puts a new BIGNUM in place of the old one, so the pointer inside the key changes as well as the
// value.
void set(BignumPtr& to, const BignumPtr& from) {
    to.reset(BN_dup(from.get()));
}

// After each change the key must act as the other key, in both directions.
TEST(RsaKeyCache, ChangedNumbersMakeANewKeyObject) {
    const RsaKey* a = shared_key(0);
    const RsaKey* b = shared_key(1);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    const auto sealed_to_b = seal(*b);

    struct Change {
        const char* what;
        std::function<void(RsaKey&)> apply;
    };
    const Change changes[] = {
        {"every number replaced",
         [&](RsaKey& k) {
             set(k.n, b->n);
             set(k.e, b->e);
             set(k.d, b->d);
             set(k.p, b->p);
             set(k.q, b->q);
             set(k.dmp1, b->dmp1);
             set(k.dmq1, b->dmq1);
             set(k.iqmp, b->iqmp);
         }},
        {"every number changed in place",
         [&](RsaKey& k) {
             // BN_copy writes into the BIGNUMs the key already holds. The pointers stay the same,
             // so a check that compared only pointers would miss this change.
             auto to = test::numbers_of(k);
             auto from = test::numbers_of(*b);
             for (std::size_t i = 0; i < to.size(); ++i)
                 ASSERT_NE(BN_copy(to[i]->get(), from[i]->get()), nullptr);
         }},
        {"the whole key moved over", [&](RsaKey& k) { k = std::move(*copy_key(*b)); }},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.what);
        RsaKeyPtr key = copy_key(*a);
        // Both objects made and in use before the change.
        const auto sealed_to_a = seal(*key);
        ASSERT_TRUE(opens(sealed_to_a, *key));
        change.apply(*key);
        // The first check needs a new public object, the second a new private one, and the third
        // shows that the old private object is no longer used.
        EXPECT_TRUE(opens(seal(*key), *b));
        EXPECT_TRUE(opens(sealed_to_b, *key));
        EXPECT_FALSE(opens(sealed_to_a, *key));
    }
}

TEST(RsaKeyCache, NumbersTakenAwayGiveNoKeyObject) {
    // Works on a copy, because shared_key hands the same key to the other tests.
    RsaKeyPtr key = copy_key(*shared_key(0));
    const auto sealed = seal(*key);
    ASSERT_TRUE(opens(sealed, *key));
    key->d.reset();
    EXPECT_EQ(key->pkey(true), nullptr);
    EXPECT_FALSE(opens(sealed, *key));
    EXPECT_NE(key->pkey(false), nullptr);  // the public half is whole
    key->n.reset();
    EXPECT_EQ(key->pkey(false), nullptr);
}

TEST(RsaKeyCache, OneKeyServesThreadsAtOnce) {
    RsaKeyPtr key = copy_key(*shared_key(0));
    const auto sealed = seal(*key);
    std::atomic<int> opened{0};
    std::vector<std::thread> threads;
    // Sealing above needed only the public half, so the first opening with this key happens inside
    // the threads, possibly in several at once. With 4 rounds each, 8 * 4 = 32 successes are
    // expected.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 4; ++i)
                if (opens(sealed, *key) && opens(seal(*key), *key)) ++opened;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(opened.load(), 32);
}

}  // namespace
}  // namespace vtapa

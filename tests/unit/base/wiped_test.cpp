// SPDX-License-Identifier: Apache-2.0
#include "base/wiped.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <new>
#include <string>
#include <utility>

namespace vtapa {
namespace {

bool all_zero(std::span<const std::uint8_t> b) {
    return std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0; });
}

TEST(Wiped, OwnedBytesAreZeroedMovedWholeAndWiped) {
    for (std::size_t size :
         {std::size_t{0}, std::size_t{100}, kPageAreaMinimum, std::size_t{4} << 20}) {
        SCOPED_TRACE(size);
        WipedBytes a(size);
        ASSERT_TRUE(a);
        EXPECT_EQ(a.size(), size);
        EXPECT_TRUE(all_zero(a.span()));
        std::fill(a.span().begin(), a.span().end(), 0xA5);
        a.used(size);
        const std::uint8_t* where = a.data();
        WipedBytes b(std::move(a));
        EXPECT_FALSE(a);
        EXPECT_EQ(b.data(), where);  // moved, not copied: no unwiped copy is left behind
        EXPECT_EQ(b.size(), size);
        b.wipe();
        EXPECT_TRUE(all_zero(b.span()));
    }
    // A page area wipes what it was told was used, and what first() handed out.
    WipedBytes area(kPageAreaMinimum);
    std::fill_n(area.first(10).begin(), 10, 0x5A);
    area.span()[20] = 0x5A;
    area.used(21);
    area.wipe();
    EXPECT_TRUE(all_zero(area.span().first(32)));
    // Bytes taken over keep their storage.
    std::vector<std::uint8_t> v(50, 7);
    const std::uint8_t* storage = v.data();
    WipedBytes taken(std::move(v));
    EXPECT_EQ(taken.data(), storage);
    EXPECT_EQ(taken.size(), 50u);
}

TEST(Wiped, AViewWipesWhatItLooksAt) {
    std::array<std::uint8_t, 16> stack;
    stack.fill(0x77);
    std::string text(100, 's');
    text.resize(10);  // the 90 characters past the end still hold secret bytes
    const char* chars = text.data();
    {
        WipedView a{std::span(stack).first(8)};
        WipedView b(text);
    }
    EXPECT_TRUE(all_zero(std::span(stack).first(8)));
    EXPECT_EQ(stack[8], 0x77);
    EXPECT_TRUE(text.empty());
    EXPECT_EQ(text.data(), chars);
    EXPECT_TRUE(std::all_of(chars, chars + 100, [](char c) { return c == 0; }));
}

TEST(Wiped, AKeyArrayIsAValueThatWipesItsOwnBytes) {
    alignas(WipedArray<8>) std::uint8_t storage[sizeof(WipedArray<8>)];
    auto* key = new (storage) WipedArray<8>{1, 2, 3};
    EXPECT_EQ((*key)[2], 3);
    EXPECT_EQ((*key)[3], 0);  // the rest zeroed when made
    WipedArray<8> copy = *key;
    EXPECT_EQ(copy, *key);
    key->~WipedArray();
    EXPECT_TRUE(all_zero(storage));
    EXPECT_EQ(copy[0], 1);  // each copy is its own, wiped when it goes
}

TEST(Wiped, TextIsWipedUpToItsCapacityWhenReplacedMovedOrGone) {
    const std::string secret(40, 's');
    WipedText text(secret);
    const char* buffer = text.data();
    // A shorter text in the same buffer: the characters past its end are wiped, not left.
    text.assign("short");
    ASSERT_EQ(text.data(), buffer);
    EXPECT_EQ(text, "short");
    EXPECT_TRUE(std::all_of(buffer + 6, buffer + 40, [](char c) { return c == 0; }));
    // A move hands the characters over; the moved-from text holds none.
    WipedText moved(std::move(text));
    EXPECT_EQ(moved.data(), buffer);
    EXPECT_TRUE(text.empty());
    WipedText copy = moved;
    EXPECT_EQ(copy, moved.view());
    moved.wipe();
    EXPECT_TRUE(moved.empty());
    EXPECT_TRUE(std::all_of(buffer, buffer + 40, [](char c) { return c == 0; }));
    EXPECT_EQ(copy, "short");
    // A short text may sit inside the object: a move copies it, and the place it left is wiped.
    WipedText small("abc");
    const char* inside = small.data();
    WipedText taken(std::move(small));
    EXPECT_EQ(taken, "abc");
    if (taken.data() != inside) {
        EXPECT_TRUE(std::all_of(inside, inside + 3, [](char c) { return c == 0; }));
    }
}

}  // namespace
}  // namespace vtapa

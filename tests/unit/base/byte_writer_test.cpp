// SPDX-License-Identifier: Apache-2.0
#include "base/byte_writer.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace vtapa {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A length-prefixed record as the check table and the frame lay them out: a reserved field
// filled at the end, little-endian.
TEST(ByteWriter, ReservedFieldsAreFilledOnceTheirContentIsWritten) {
    ByteWriter w(64);
    const auto total = w.reserve_u32le();
    const auto text = w.reserve_u32le();
    w.text("abc");
    w.fill_length_after(text);  // counts what follows the field: "abc"
    w.u8(0xFF);
    w.fill_u32le(total, std::uint32_t(w.size()));
    EXPECT_TRUE(w.ok());
    EXPECT_EQ(w.take(), (Bytes{12, 0, 0, 0, 3, 0, 0, 0, 'a', 'b', 'c', 0xFF}));
}

// A DER length is known in width only at the end: it goes in before its content.
TEST(ByteWriter, InsertMovesWhatFollows) {
    ByteWriter w(16);
    w.text("ad");
    const std::uint8_t bc[] = {'b', 'c'};
    w.insert(1, bc);
    w.insert(4, {});
    EXPECT_EQ(w.take(), (Bytes{'a', 'b', 'c', 'd'}));
    ByteWriter past(16);
    past.insert(1, bc);  // past the end of what was written
    EXPECT_FALSE(past.ok());
}

// Into a caller's buffer: a write that does not fit writes nothing, and fails every write
// after it, so a half-made message is never taken for a whole one.
TEST(ByteWriter, AFixedBufferIsNeverOverrun) {
    std::array<std::uint8_t, 6> out;
    out.fill(0xEE);
    ByteWriter w(std::span<std::uint8_t>(out).first(5));
    w.u32le(0x04030201);
    w.text("xy");
    EXPECT_FALSE(w.ok());
    w.u8(7);
    EXPECT_EQ(w.size(), 4u);
    EXPECT_EQ(out, (std::array<std::uint8_t, 6>{1, 2, 3, 4, 0xEE, 0xEE}));
    EXPECT_TRUE(w.room(0).empty());
}

// A growing writer keeps everything up to its ceiling and gives nothing once past it.
TEST(ByteWriter, AGrowingWriterStopsAtItsCeiling) {
    ByteWriter w(1000);
    for (int i = 0; i < 1000; ++i) w.u8(std::uint8_t(i));
    EXPECT_TRUE(w.ok());
    const Bytes all = w.take();
    ASSERT_EQ(all.size(), 1000u);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(all[std::size_t(i)], std::uint8_t(i));
    EXPECT_EQ(w.size(), 0u);  // taken

    ByteWriter over(1000);
    over.zeros(999);
    over.u32le(1);
    EXPECT_FALSE(over.ok());
    EXPECT_TRUE(over.take().empty());
}

TEST(ByteWriter, FieldsOutsideWhatWasWrittenFail) {
    ByteWriter w(8);
    w.u8(1);
    w.fill_u32le(ByteWriter::Field{0}, 5);
    EXPECT_FALSE(w.ok());
    ByteWriter failed(8);
    failed.fail();
    failed.u8(1);
    EXPECT_EQ(failed.size(), 0u);
}

}  // namespace
}  // namespace vtapa

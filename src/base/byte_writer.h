// SPDX-License-Identifier: Apache-2.0
// The writer of every length-prefixed byte format (frames, headers, DER, the check table):
// fields are appended in order, a length field is reserved where it stands and filled once
// what it counts has been written, and nothing is ever written past the writer's room.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace vtapa {

class ByteWriter {
  public:
    // Writes into out, never past its end.
    explicit ByteWriter(std::span<std::uint8_t> out);
    // Writes into storage of its own that grows up to ceiling bytes. What it held may be a
    // secret: the old storage is wiped whenever it grows, and the rest when the writer goes.
    explicit ByteWriter(std::size_t ceiling);
    ~ByteWriter();
    ByteWriter(const ByteWriter&) = delete;
    ByteWriter& operator=(const ByteWriter&) = delete;

    // A write that does not fit fails the writer: it writes nothing, and neither does any
    // write after it.
    bool ok() const { return ok_; }
    // Fails the writer from outside, for a field its caller could not make.
    void fail() { ok_ = false; }
    std::size_t size() const { return size_; }
    std::span<std::uint8_t> written() { return {data_, size_}; }

    void u8(std::uint8_t v);
    void u32le(std::uint32_t v);
    void bytes(std::span<const std::uint8_t> b);
    void text(std::string_view s);
    void zeros(std::size_t n);
    // n bytes for the caller to fill, or an empty span when they do not fit.
    std::span<std::uint8_t> room(std::size_t n);

    // A 4-byte little-endian field reserved at the current position (zero until filled).
    struct Field {
        std::size_t at = 0;
    };
    Field reserve_u32le();
    void fill_u32le(Field field, std::uint32_t value);
    // Fills field with the count of bytes written after it.
    void fill_length_after(Field field);

    // Inserts bytes at offset at (at most size()), moving what follows; for a length whose
    // width is known only once the content is written (DER).
    void insert(std::size_t at, std::span<const std::uint8_t> b);

    // The bytes written, for a writer with storage of its own; empty when it failed. The
    // writer is empty afterwards.
    std::vector<std::uint8_t> take();

  private:
    bool make_room(std::size_t n);

    std::vector<std::uint8_t> own_;  // the storage of a growing writer
    std::uint8_t* data_;
    std::size_t capacity_;
    std::size_t ceiling_;
    std::size_t size_ = 0;
    bool grows_;
    bool ok_ = true;
};

}  // namespace vtapa

// SPDX-License-Identifier: Apache-2.0
#include "base/byte_writer.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "base/bytes.h"

namespace vtapa {
namespace {

// The first storage of a growing writer; it doubles from there.
constexpr std::size_t kFirstGrowth = 256;

}  // namespace

// The caller keeps ownership of this storage. own_ stays empty in this mode, so the destructor
// wipes nothing here.
ByteWriter::ByteWriter(std::span<std::uint8_t> out)
    : data_(out.data()), capacity_(out.size()), ceiling_(out.size()), grows_(false) {}

ByteWriter::ByteWriter(std::size_t ceiling)
    : data_(nullptr), capacity_(0), ceiling_(ceiling), grows_(true) {}

ByteWriter::~ByteWriter() {
    // own_ stays a vector, as take() hands it over whole: the writer wipes it itself.
    if (!own_.empty()) OPENSSL_cleanse(own_.data(), own_.size());
}

bool ByteWriter::make_room(std::size_t n) {
    if (!ok_) return false;
    // size_ never exceeds capacity_, so this subtraction cannot wrap, while size_ + n could for a
    // huge n.
    if (n <= capacity_ - size_) return true;
    if (!grows_ || n > ceiling_ - size_) {
        ok_ = false;
        return false;
    }
    const std::size_t want = size_ + n;
    // Comparing with half the ceiling keeps the doubling from overflowing. With a ceiling of 1000,
    // small writes take the capacity from 0 to 256, 512 and then 1000.
    const std::size_t doubled = capacity_ > ceiling_ / 2 ? ceiling_ : 2 * capacity_;
    std::vector<std::uint8_t> bigger(std::min(ceiling_, std::max({want, doubled, kFirstGrowth})));
    if (size_ != 0) std::memcpy(bigger.data(), data_, size_);
    // The smaller vector goes (own_ is a vector: see the destructor).
    if (!own_.empty()) OPENSSL_cleanse(own_.data(), own_.size());
    own_.swap(bigger);
    data_ = own_.data();
    capacity_ = own_.size();
    return true;
}

// The span holds only until the next growth replaces the storage. An empty span means failure or n
// == 0; ok_ tells which.
std::span<std::uint8_t> ByteWriter::room(std::size_t n) {
    if (!make_room(n)) return {};
    std::span<std::uint8_t> out(data_ + size_, n);
    size_ += n;
    return out;
}

void ByteWriter::u8(std::uint8_t v) {
    bytes({&v, 1});
}

void ByteWriter::u32le(std::uint32_t v) {
    std::uint8_t b[4];
    store_u32le(b, v);
    bytes(b);
}

void ByteWriter::bytes(std::span<const std::uint8_t> b) {
    auto to = room(b.size());
    if (!to.empty()) std::memcpy(to.data(), b.data(), b.size());
}

void ByteWriter::text(std::string_view s) {
    bytes(as_bytes(s));
}

void ByteWriter::zeros(std::size_t n) {
    auto to = room(n);
    if (!to.empty()) std::memset(to.data(), 0, n);
}

// A Field is an offset, not a pointer, so it survives growth; an insert() at or before it shifts
// the bytes but not the offset.
ByteWriter::Field ByteWriter::reserve_u32le() {
    Field f{size_};
    zeros(4);
    return f;
}

void ByteWriter::fill_u32le(Field field, std::uint32_t value) {
    if (!ok_ || field.at > size_ || size_ - field.at < 4) {
        ok_ = false;
        return;
    }
    store_u32le(data_ + field.at, value);
}

void ByteWriter::fill_length_after(Field field) {
    if (!ok_ || field.at > size_ || size_ - field.at < 4 || size_ - field.at - 4 > UINT32_MAX) {
        ok_ = false;
        return;
    }
    // The field's own four bytes are not counted: a field at 10 in 30 written bytes gets 16.
    fill_u32le(field, std::uint32_t(size_ - field.at - 4));
}

void ByteWriter::insert(std::size_t at, std::span<const std::uint8_t> b) {
    if (at > size_) ok_ = false;
    if (!make_room(b.size())) return;
    // The ranges may overlap, hence memmove. data_ is read after make_room(), which may have
    // replaced it.
    std::memmove(data_ + at + b.size(), data_ + at, size_ - at);
    if (!b.empty()) std::memcpy(data_ + at, b.data(), b.size());
    size_ += b.size();
}

std::vector<std::uint8_t> ByteWriter::take() {
    std::vector<std::uint8_t> out;
    if (ok_ && grows_) {
        // Shrinking a vector does not reallocate, so no unwiped copy is left behind.
        own_.resize(size_);
        out.swap(own_);
    }
    // What was not handed over goes (own_ is a vector: see the destructor).
    if (!own_.empty()) OPENSSL_cleanse(own_.data(), own_.size());
    own_.clear();
    // ok_ is kept: a failed writer stays failed, while a growing one can start again from empty.
    data_ = nullptr;
    capacity_ = 0;
    size_ = 0;
    return out;
}

}  // namespace vtapa

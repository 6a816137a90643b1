// A cursor over outside bytes that cannot overrun: every read either succeeds and advances
// or fails without consuming.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/bytes.h"

namespace vtapa {

class Cursor {
  public:
    explicit Cursor(std::span<const std::uint8_t> data) : data_(data) {}

    std::size_t remaining() const { return data_.size() - pos_; }
    std::size_t position() const { return pos_; }
    bool empty() const { return remaining() == 0; }

    std::optional<std::uint8_t> u8() {
        if (remaining() < 1) return std::nullopt;
        return data_[pos_++];
    }
    std::optional<std::uint32_t> u32le() {
        if (remaining() < 4) return std::nullopt;
        std::uint32_t v = load_u32le(data_.data() + pos_);
        pos_ += 4;
        return v;
    }
    std::optional<std::span<const std::uint8_t>> bytes(std::size_t n) {
        if (remaining() < n) return std::nullopt;
        auto out = data_.subspan(pos_, n);
        pos_ += n;
        return out;
    }
    bool skip(std::size_t n) {
        if (remaining() < n) return false;
        pos_ += n;
        return true;
    }
    // A cursor over [offset, offset + n) of the same data, or nullopt when that leaves it.
    std::optional<Cursor> at(std::size_t offset, std::size_t n = SIZE_MAX) const {
        if (offset > data_.size()) return std::nullopt;
        std::size_t avail = data_.size() - offset;
        if (n != SIZE_MAX && n > avail) return std::nullopt;
        return Cursor(data_.subspan(offset, n == SIZE_MAX ? avail : n));
    }

  private:
    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
};

}  // namespace vtapa

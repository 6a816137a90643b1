// SPDX-License-Identifier: Apache-2.0
// A cursor over outside bytes that cannot overrun: every read either succeeds and advances
// or fails without consuming. Texts (headers, lists, data files) are read through it too, as
// runs of bytes between delimiters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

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

    // Text.
    std::optional<char> peek() const {
        if (empty()) return std::nullopt;
        return static_cast<char>(data_[pos_]);
    }
    std::string_view rest() const { return as_text(data_.subspan(pos_)); }
    // Skips the bytes that are in set; how many.
    std::size_t skip_any(std::string_view set) {
        const std::size_t from = pos_;
        while (!empty() && in(set, data_[pos_])) ++pos_;
        return pos_ - from;
    }
    // The bytes up to the first one in set (all that remain when none is), consumed; the one
    // in set stays.
    std::string_view take_until(std::string_view set) {
        const std::size_t from = pos_;
        while (!empty() && !in(set, data_[pos_])) ++pos_;
        return as_text(data_.subspan(from, pos_ - from));
    }
    // As strtok splits: the delimiters before it skipped, the token taken, and the one
    // delimiter that ended it consumed (ended says whether one did). nullopt when only
    // delimiters remain.
    std::optional<std::string_view> token(std::string_view delimiters, bool* ended = nullptr) {
        skip_any(delimiters);
        if (empty()) return std::nullopt;
        const std::string_view t = take_until(delimiters);
        if (ended) *ended = !empty();
        if (!empty()) ++pos_;
        return t;
    }
    // The bytes before the next delimiter (all that remain when none follows), consumed with
    // the delimiter; ended says whether one did. Empty pieces are kept: "a,,b" reads as "a",
    // "", "b". nullopt when nothing remains.
    std::optional<std::string_view> piece(std::string_view delimiter, bool* ended = nullptr) {
        if (empty()) return std::nullopt;
        const std::string_view text = rest();
        const std::size_t at = delimiter.empty() ? std::string_view::npos : text.find(delimiter);
        if (ended) *ended = at != std::string_view::npos;
        if (at == std::string_view::npos) {
            pos_ = data_.size();
            return text;
        }
        pos_ += at + delimiter.size();
        return text.substr(0, at);
    }
    // The next line of a text: the bytes before the next LF (all that remain when none
    // follows), consumed with the LF, without the one CR that may end them, so CR LF and bare
    // LF line ends read alike. ended says whether an LF ended it. nullopt when nothing
    // remains, so a text that ends with its line end has no empty last line.
    std::optional<std::string_view> line(bool* ended = nullptr) {
        std::optional<std::string_view> l = piece("\n", ended);
        if (l && !l->empty() && l->back() == '\r') l->remove_suffix(1);
        return l;
    }
    // Where text first starts from here on, as an offset from here.
    std::optional<std::size_t> find(std::string_view text) const {
        const std::size_t at = rest().find(text);
        if (at == std::string_view::npos) return std::nullopt;
        return at;
    }

  private:
    static bool in(std::string_view set, std::uint8_t b) {
        return set.find(static_cast<char>(b)) != std::string_view::npos;
    }

    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
};

}  // namespace vtapa

// SPDX-License-Identifier: Apache-2.0
// The holders of secrets (key states, digests, masks, unmasked blobs, decoded directories, the
// buffers of an exchange): what they hold is wiped when they go, on every path out of the
// function that made them. One family:
//
//   Wiped<T>       a plain value held in place (a key state, a digest, a stack area)
//   WipedArray<N>  the N bytes of a key, held in place, as a value (each copy wipes its own)
//   WipedText      the characters of a secret text, as a value (each copy wipes its own)
//   WipedBytes     bytes it owns, on the heap or, for a large work area, from the page
//                  allocator
//   WipedView      someone else's bytes (a caller's buffer, the characters of a string),
//                  wiped when the view goes
#pragma once

#include <openssl/crypto.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace vtapa {

// A plain value, zeroed when made.
template <class T>
struct Wiped {
    static_assert(std::is_trivially_copyable_v<T>, "only plain values can be wiped in place");
    T value{};
    Wiped() = default;
    Wiped(const Wiped&) = delete;
    Wiped& operator=(const Wiped&) = delete;
    ~Wiped() { OPENSSL_cleanse(&value, sizeof value); }
};

// N bytes of a key (a reply key, a store key), zeroed when made and wiped when they go. A
// value like std::array (StoreKey{1, 2, 3} sets the first three bytes), copied and compared
// as one; each copy wipes its own bytes.
template <std::size_t N>
struct WipedArray {
    std::array<std::uint8_t, N> bytes{};

    ~WipedArray() { OPENSSL_cleanse(bytes.data(), N); }

    std::uint8_t* data() { return bytes.data(); }
    const std::uint8_t* data() const { return bytes.data(); }
    static constexpr std::size_t size() { return N; }
    std::uint8_t* begin() { return bytes.data(); }
    std::uint8_t* end() { return bytes.data() + N; }
    const std::uint8_t* begin() const { return bytes.data(); }
    const std::uint8_t* end() const { return bytes.data() + N; }
    std::uint8_t& operator[](std::size_t i) { return bytes[i]; }
    std::uint8_t operator[](std::size_t i) const { return bytes[i]; }
    // Where a span of exactly N bytes is asked for (any span of them converts from the range).
    operator std::span<const std::uint8_t, N>() const { return bytes; }
    operator std::span<std::uint8_t, N>() { return bytes; }
    bool operator==(const WipedArray&) const = default;
};

// A secret text (a registration's secret): its characters, up to the capacity, are wiped
// when it goes or is replaced, and a text that grows is wiped before its buffer is given
// back. A value: each copy wipes its own characters.
class WipedText {
  public:
    WipedText() = default;
    explicit WipedText(std::string_view text) { assign(text); }
    WipedText(const WipedText& other) { assign(other.view()); }
    WipedText& operator=(const WipedText& other) {
        if (this != &other) assign(other.view());
        return *this;
    }
    WipedText& operator=(std::string_view text) {
        assign(text);
        return *this;
    }
    // The characters change hands, and the moved-from text is wiped: a short text's
    // characters are copied, not handed over.
    WipedText(WipedText&& other) noexcept {
        text_.swap(other.text_);
        other.wipe();
    }
    WipedText& operator=(WipedText&& other) noexcept;
    ~WipedText() { wipe(); }

    // text must not be a part of this one.
    void assign(std::string_view text);
    // n characters to be written (zero bytes until then), replacing the text.
    void resize(std::size_t n);
    void wipe() noexcept;

    std::string_view view() const { return text_; }
    operator std::string_view() const { return text_; }
    char* data() { return text_.data(); }
    const char* data() const { return text_.data(); }
    std::size_t size() const { return text_.size(); }
    bool empty() const { return text_.empty(); }
    friend bool operator==(const WipedText& a, std::string_view b) { return a.view() == b; }

  private:
    // Room for n characters, the old buffer wiped before it goes.
    void make_room(std::size_t n);

    std::string text_;
};

// Areas from this size on come from the page allocator: their pages cost nothing until they
// are written, and only what was written is wiped (so a 4 MiB area used for a few bytes is
// not faulted in whole).
inline constexpr std::size_t kPageAreaMinimum = 256 * 1024;

// Bytes that may hold a secret: zeroed when made, wiped when they go or are replaced.
class WipedBytes {
  public:
    WipedBytes() = default;
    // size zero bytes; empty (false) when they cannot be had.
    explicit WipedBytes(std::size_t size);
    // Takes the bytes over; they are wiped when they go.
    explicit WipedBytes(std::vector<std::uint8_t>&& taken) noexcept;
    WipedBytes(WipedBytes&& other) noexcept { take(other); }
    WipedBytes& operator=(WipedBytes&& other) noexcept;
    WipedBytes(const WipedBytes&) = delete;
    WipedBytes& operator=(const WipedBytes&) = delete;
    ~WipedBytes() { release(); }

    explicit operator bool() const { return ok_; }
    std::uint8_t* data() { return data_; }
    const std::uint8_t* data() const { return data_; }
    char* chars() { return reinterpret_cast<char*>(data_); }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    // The whole area. Of a page area the bytes a writer fills are wiped only once it says how
    // far it wrote (used()); first() says so itself.
    std::span<std::uint8_t> span() { return {data_, size_}; }
    std::span<const std::uint8_t> span() const { return {data_, size_}; }
    // The first n bytes (at most the size), to be wiped.
    std::span<std::uint8_t> first(std::size_t n);
    // The bytes from offset on (none past the end).
    std::span<std::uint8_t> from(std::size_t offset);
    // At least the first n bytes may hold secrets.
    void used(std::size_t n);
    void wipe();

  private:
    void take(WipedBytes& other) noexcept;
    void release() noexcept;

    std::vector<std::uint8_t> heap_;  // the storage of a small area or of taken bytes
    std::uint8_t* data_ = nullptr;    // heap_.data() or the page area
    std::size_t size_ = 0;
    std::size_t used_ = 0;  // of a page area: how far it may hold secrets
    bool pages_ = false;
    bool ok_ = false;
};

// Bytes owned elsewhere that may hold a secret, wiped when the view goes.
class WipedView {
  public:
    explicit WipedView(std::span<std::uint8_t> bytes) : bytes_(bytes) {}
    // The characters of text, up to its capacity: also those past its current end.
    explicit WipedView(std::string& text) : text_(&text) {}
    WipedView(const WipedView&) = delete;
    WipedView& operator=(const WipedView&) = delete;
    ~WipedView() { wipe(); }

    void wipe() noexcept;

  private:
    std::span<std::uint8_t> bytes_;
    std::string* text_ = nullptr;
};

// Wipes text up to its capacity and leaves it empty.
void wipe_text(std::string& text) noexcept;

}  // namespace vtapa

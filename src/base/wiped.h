// Holders for secrets (key states, digests, masks, unmasked blobs): what they hold is wiped
// when they go, on every path out of the function that made them.
#pragma once

#include <openssl/crypto.h>

#include <cstddef>
#include <cstdint>
#include <span>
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

// Heap bytes, wiped when they go or are replaced.
struct WipedVector {
    std::vector<std::uint8_t> bytes;

    WipedVector() = default;
    explicit WipedVector(std::size_t n) : bytes(n) {}
    explicit WipedVector(std::vector<std::uint8_t>&& taken) : bytes(std::move(taken)) {}
    WipedVector(WipedVector&& other) noexcept : bytes(std::move(other.bytes)) {}
    WipedVector& operator=(WipedVector&& other) noexcept {
        if (this != &other) {
            wipe();
            bytes = std::move(other.bytes);
        }
        return *this;
    }
    ~WipedVector() { wipe(); }

    std::uint8_t* data() { return bytes.data(); }
    std::size_t size() const { return bytes.size(); }
    std::span<std::uint8_t> span() { return bytes; }
    std::span<std::uint8_t> first(std::size_t n) { return span().first(n); }
    void wipe() {
        if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
    }
};

}  // namespace vtapa

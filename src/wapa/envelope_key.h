// The RSA envelope (see crypto/rsa_envelope.h) with the OpenSSL key object made once for
// several operations. A fresh key object costs OpenSSL about one private operation more on
// its first use (blinding and Montgomery set-up); an authentication opens the site list and
// the session reply with the same client key, so it makes the object once.
#pragma once

#include <cstdint>
#include <span>

#include "crypto/rsa_key.h"

namespace vtapa {

class EnvelopeKey {
  public:
    // The key object of key: with all eight numbers when private_part, else of n and e.
    EnvelopeKey(const RsaKey& key, bool private_part);
    explicit operator bool() const { return pkey_ != nullptr; }

    // As rsa_envelope with mode 0: the bytes written, or -1 (nothing written when out is
    // too small).
    int seal(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) const;
    // As rsa_envelope with mode 1 (a private key object only): the plain bytes, or -1.
    int open(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) const;

  private:
    PkeyPtr pkey_;
    bool private_part_;
    int k_ = 0;  // modulus bytes
};

}  // namespace vtapa

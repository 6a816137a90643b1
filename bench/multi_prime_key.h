// SPDX-License-Identifier: Apache-2.0
// A 2048-bit RSA key with exponent 65537 made of count primes (2 to 5), for the load
// generator's clients: the site sees only the modulus and the exponent, and each further
// prime makes the client's own private operation cheaper. OpenSSL's key generation stops at
// three primes for this size, so the primes are made here and the key put together from its
// numbers.
#pragma once

#include "crypto/openssl_ptr.h"

namespace vtapa::bench {

// Null when it cannot be made.
PkeyPtr multi_prime_rsa_key(int count);

}  // namespace vtapa::bench

// SPDX-License-Identifier: Apache-2.0
// The client key pair as the data folder keeps it: the masked private blob "edatprk.ktd",
// the store mask in the registry value "cache", and the public blob "edatpuk.ktd", loaded
// into one key that holds both halves.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "crypto/rsa_key.h"

namespace vtapa {

// Who loads the key. The limits differ a little between the callers, and removing a site
// record first proves that the two files belong together.
enum class ClientKeyUse {
    kAuthentication,  // private blob below 4095 bytes, public blob not empty
    kRegistration,    // as authentication
    kRemoveRecord,    // also: public blob below 4096 bytes, and the pair must match
};

enum class ClientKeyStatus {
    kOk,
    kPrivateFile,  // "edatprk.ktd" missing or too long
    kStoreMask,    // "cache" missing or not a binary value
    kChecksum,     // the checksum list refused "edatpuk.ktd"
    kPublicFile,   // "edatpuk.ktd" missing, empty or too long
    kKeyPair,      // the two files hold halves of different keys (kRemoveRecord only)
    kPublicBlob,   // the public blob does not decode (registration reports this one)
    kPrivateBlob,  // the private blob does not decode with the store mask
};

struct ClientKey {
    RsaKeyPtr key;                          // all eight numbers
    std::vector<std::uint8_t> public_blob;  // "edatpuk.ktd" as stored, sent as it is
};

// Loads the pair from data_folder (which ends with a separator): the private file, the
// store mask, the checksum check of "edatpuk.ktd", the public file, then the public half
// and the private half decoded into one key. On anything but kOk, out is left empty.
ClientKeyStatus load_client_key(const std::string& data_folder, ClientKeyUse use, ClientKey& out);

}  // namespace vtapa

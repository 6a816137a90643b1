// SPDX-License-Identifier: Apache-2.0
#include "wapa/client_key.h"

#include <array>

#include "base/file_layer.h"
#include "base/wiped.h"
#include "crypto/checksum_list.h"
#include "crypto/key_blob.h"
#include "crypto/rsa_envelope.h"
#include "settings/registry_values.h"

namespace vtapa {
namespace {

// Each key file is read with one read of at most this many bytes.
constexpr std::size_t kKeyFileRead = 4096;
// A private file that fills the read (or nearly) is not a blob of ours.
constexpr std::size_t kPrivateBelow = 4095;

}  // namespace

ClientKeyStatus load_client_key(const std::string& data_folder, ClientKeyUse use, ClientKey& out) {
    out.key.reset();
    out.public_blob.clear();

    // The masked private blob is wiped when it goes: the mask sits beside it in the registry.
    WipedBytes priv;
    if (auto data = read_regular_file(data_folder + "edatprk.ktd", kKeyFileRead))
        priv = WipedBytes(std::move(*data));
    else
        return ClientKeyStatus::kPrivateFile;
    if (priv.size() >= kPrivateBelow) return ClientKeyStatus::kPrivateFile;

    Wiped<std::array<std::uint8_t, 16>> mask;
    if (read_store_mask(mask.value.data()) != 1) return ClientKeyStatus::kStoreMask;

    if (checksum_list_check("edatpuk.ktd", data_folder.c_str()) < 1)
        return ClientKeyStatus::kChecksum;

    auto pub = read_regular_file(data_folder + "edatpuk.ktd", kKeyFileRead);
    if (!pub || pub->empty()) return ClientKeyStatus::kPublicFile;
    if (use == ClientKeyUse::kRemoveRecord && pub->size() >= kKeyFileRead)
        return ClientKeyStatus::kPublicFile;

    if (use == ClientKeyUse::kRemoveRecord &&
        check_key_pair(priv.span(), *pub, mask.value.data()) != 1)
        return ClientKeyStatus::kKeyPair;

    RsaKeyPtr key;
    if (decode_public_blob(*pub, key) != 1) return ClientKeyStatus::kPublicBlob;
    if (decode_private_blob(priv.span(), mask.value.data(), key) != 1)
        return ClientKeyStatus::kPrivateBlob;
    if (!key || !key->has_private()) return ClientKeyStatus::kPrivateBlob;

    out.key = std::move(key);
    out.public_blob = std::move(*pub);
    return ClientKeyStatus::kOk;
}

}  // namespace vtapa

#include "identity/key_generation.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/file_layer.h"
#include "base/wiped.h"
#include "crypto/checksum_list.h"
#include "crypto/key_blob.h"
#include "crypto/md5.h"
#include "crypto/rsa_envelope.h"
#include "identity/random_text.h"
#include "platform/win32.h"
#include "settings/data_folder.h"
#include "settings/registry_values.h"
#include "vtapa/codes.h"

namespace vtapa {
namespace {

constexpr std::size_t kScratchSize = 1284;
constexpr std::size_t kMaskTextLength = 255;
constexpr std::size_t kSeedLength = 8;
constexpr int kKeyBits = 2048;
constexpr std::size_t kSealedDefaultCapacity = 1000;
constexpr DWORD kInitialFlags = 0x2141;

// The site list of a new identity: one placeholder record, so the file opens and parses
// from the start. Its host lies under a domain that never resolves.
constexpr std::string_view kDefaultSiteList =
    "vers0002\n"
    "{5E0A93D2-6B17-4C8F-A2D4-0F9E31B7C650}\n"
    "http://placeholder.invalid/\n"
    "rrgkfkkfc\n"
    "quietmeadowxz\n";

struct ScratchFree {
    void operator()(char* p) const {
        OPENSSL_cleanse(p, kScratchSize);
        delete[] p;
    }
};

struct KeyClose {
    void operator()(HKEY key) const { RegCloseKey(key); }
};
using UniqueKey = std::unique_ptr<HKEY__, KeyClose>;

UniqueKey open_key(REGSAM access) {
    HKEY key = nullptr;
    if (open_settings_key(access, &key) != ERROR_SUCCESS) return nullptr;
    return UniqueKey(key);
}

LONG set_dword(HKEY key, const char* name, DWORD value) {
    std::uint8_t bytes[4];
    store_u32le(bytes, value);
    return RegSetValueExA(key, name, 0, REG_DWORD, bytes, sizeof bytes);
}

// Without the store mask the key files written so far cannot be used: every operation that
// needs the private key fails until a later generation succeeds.
int fail() {
    if (UniqueKey key = open_key(KEY_WRITE)) RegDeleteValueA(key.get(), "cache");
    return -1;
}

// The old store mask goes before the first file is replaced: a process killed or a disk
// filled part-way then leaves the state of a failed generation (no "cache"), never the old
// mask beside key files it does not fit. When the mask cannot be removed, nothing is
// replaced and the old identity stays whole.
bool remove_store_mask() {
    UniqueKey key = open_key(KEY_WRITE);
    if (!key) return false;
    const LONG status = RegDeleteValueA(key.get(), "cache");
    return status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND;
}

// Everything after the scratch area: each failure up to the registry takes fail().
int generate(char* scratch) {
    // The store mask is the digest of a random printable text; the text itself is kept in
    // the scratch area only as long as the digest takes.
    Wiped<std::array<std::uint8_t, 16>> mask;
    char* text = scratch;
    if (!random_printable({text, kMaskTextLength})) return fail();
    text[kMaskTextLength] = '\0';
    md5_text(text, mask.value.data());
    OPENSSL_cleanse(text, kMaskTextLength + 1);

    Wiped<std::array<std::uint8_t, kSeedLength>> seed;
    if (RAND_bytes(seed.value.data(), static_cast<int>(seed.value.size())) != 1) return fail();
    RsaKeyPtr key = generate_key_pair(kKeyBits, seed.value);
    if (!key) return fail();

    std::vector<std::uint8_t> public_blob;
    if (encode_public_blob(*key, public_blob) < 1) return fail();
    WipedVector private_blob;
    if (encode_private_blob(*key, private_blob.bytes) < 0) return fail();

    auto created = create_data_folder();
    if (!created) return fail();
    std::string folder = *created;
    if (folder.empty() || folder.back() != '/') folder += '/';

    if (!remove_store_mask()) return -1;
    // Each file is replaced whole: until its new content is complete the old one stays.
    apply_store_mask(private_blob.bytes, mask.value.data());
    if (!write_file_atomic(folder + "edatpuk.ktd", public_blob, FileMode::kOwnerOnly))
        return fail();
    if (!write_file_atomic(folder + "edatprk.ktd", private_blob.bytes, FileMode::kOwnerOnly))
        return fail();

    checksum_list_update("edatpuk.ktd", folder.c_str());
    checksum_list_update("edatprk.ktd", folder.c_str());

    std::array<std::uint8_t, kSealedDefaultCapacity> sealed{};
    int sealed_size = rsa_seal(as_bytes(kDefaultSiteList), sealed, key.get());
    if (sealed_size < 1) return fail();
    {
        const std::string site_list = folder + "vt_local.ktd";
        FileLock lock(site_list);
        if (!write_file_atomic(site_list,
                               std::span(sealed).first(static_cast<std::size_t>(sealed_size)),
                               FileMode::kOwnerOnly))
            return fail();
    }

    // The version record of the server directory: the next update fetches it anew.
    DeleteFileA((folder + "kt.ini").c_str());

    if (UniqueKey settings = open_key(KEY_READ | KEY_WRITE))
        set_dword(settings.get(), "flags", kInitialFlags);

    // A failure from here on leaves "cache" absent, as it was removed above.
    UniqueKey settings = open_key(KEY_READ | KEY_WRITE);
    if (!settings) return -1;
    if (RegSetValueExA(settings.get(), "cache", 0, REG_BINARY, mask.value.data(),
                       static_cast<DWORD>(mask.value.size())) != ERROR_SUCCESS)
        return -1;
    std::uint8_t flags[4] = {};
    DWORD type = 0;
    DWORD size = sizeof flags;
    if (RegQueryValueExA(settings.get(), "flags", nullptr, &type, flags, &size) != ERROR_SUCCESS)
        set_dword(settings.get(), "flags", 1);
    else if (type == REG_DWORD && (load_u32le(flags) & 1) == 0)
        set_dword(settings.get(), "flags", load_u32le(flags) | 1);  // else it holds that already
    return 0;
}

}  // namespace

int ktapa_generate() {
    std::unique_ptr<char[], ScratchFree> scratch(new (std::nothrow) char[kScratchSize]());
    if (!scratch) {
        SetLastError(VTAPA_GENERATE_NO_SCRATCH_AREA);
        return fail();
    }
    try {
        return generate(scratch.get());
    } catch (...) {
        // Out of memory half-way: the files may be new, so the old store mask goes too.
        return fail();
    }
}

}  // namespace vtapa

// SPDX-License-Identifier: Apache-2.0
#include "identity/key_generation.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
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

// The store mask as the registry holds it, to put back when the old identity turns out to
// stay after all; nullopt when there is none.
struct StoredValue {
    DWORD type = 0;
    WipedBytes bytes;
};
std::optional<StoredValue> read_stored_mask() {
    UniqueKey key = open_key(KEY_READ);
    if (!key) return std::nullopt;
    Wiped<std::array<std::uint8_t, 64>> bytes;
    DWORD type = 0;
    DWORD size = static_cast<DWORD>(bytes.value.size());
    if (RegQueryValueExA(key.get(), "cache", nullptr, &type, bytes.value.data(), &size) !=
        ERROR_SUCCESS)
        return std::nullopt;
    StoredValue v{type, WipedBytes(size)};
    if (!v.bytes) return std::nullopt;
    std::copy_n(bytes.value.begin(), size, v.bytes.data());
    return v;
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

void restore_store_mask(const std::optional<StoredValue>& old) {
    if (!old) return;
    if (UniqueKey key = open_key(KEY_WRITE))
        RegSetValueExA(key.get(), "cache", 0, old->type, old->bytes.data(),
                       static_cast<DWORD>(old->bytes.size()));
}

// A file of the new identity, written in full beside the old one.
std::optional<AtomicFile> stage(const std::string& path, std::span<const std::uint8_t> bytes) {
    auto file = AtomicFile::create(path, FileMode::kOwnerOnly);
    if (!file || !file->write(bytes) || !file->finish()) return std::nullopt;
    return file;
}

// The checksum list as recording both key files leaves it, as two checksum_list_update calls
// after the files were written would: a missing list is made anew, one that can no longer
// be changed is left. nullopt when nothing changes.
std::optional<std::vector<std::uint8_t>> checksum_list_after(
    const std::string& path, std::span<const std::uint8_t> public_blob,
    std::span<const std::uint8_t> private_file) {
    auto old = read_regular_file(path, kChecksumListLimit);
    bool may_change = !old || checksum_list_changeable(old->size());
    std::vector<std::uint8_t> list = old.value_or(std::vector<std::uint8_t>());
    bool changed = false;
    const std::pair<const char*, std::span<const std::uint8_t>> files[] = {
        {"edatpuk.ktd", public_blob}, {"edatprk.ktd", private_file}};
    for (const auto& [name, bytes] : files) {
        if (!may_change) break;
        checksum_list_record(list, name, md5_bytes(bytes));
        changed = true;
        may_change = checksum_list_changeable(list.size());
    }
    if (!changed) return std::nullopt;
    return list;
}

// Everything after the scratch area. Nothing of the old identity (key files, store mask,
// site list, checksum list) is removed or replaced until every file of the new one is
// written in full beside it: a failure before that leaves the old identity whole.
int generate(char* scratch) {
    // The keys and blobs are made before any file is touched, by no system call whose failure
    // the host is told of; OpenSSL's own use of the system (on Windows) may change the
    // last-error value meanwhile, which is put back before the files are written.
    const DWORD host_error = GetLastError();

    // The store mask is the digest of a random printable text; the text itself is kept in
    // the scratch area only as long as the digest takes.
    Wiped<std::array<std::uint8_t, 16>> mask;
    {
        char* text = scratch;
        const WipedView wiped(
            std::span(reinterpret_cast<std::uint8_t*>(text), kMaskTextLength + 1));
        if (!random_printable({text, kMaskTextLength})) return -1;
        text[kMaskTextLength] = '\0';
        md5_text(text, mask.value.data());
    }

    Wiped<std::array<std::uint8_t, kSeedLength>> seed;
    if (RAND_bytes(seed.value.data(), static_cast<int>(seed.value.size())) != 1) return -1;
    RsaKeyPtr key = generate_key_pair(kKeyBits, seed.value);
    if (!key) return -1;

    std::vector<std::uint8_t> public_blob;
    if (encode_public_blob(*key, public_blob) < 1) return -1;
    WipedBytes private_blob;
    {
        std::vector<std::uint8_t> encoded;
        const int encoded_size = encode_private_blob(*key, encoded);
        private_blob = WipedBytes(std::move(encoded));
        if (encoded_size < 0) return -1;
    }
    apply_store_mask(private_blob.span(), mask.value.data());

    std::array<std::uint8_t, kSealedDefaultCapacity> sealed{};
    const int sealed_size = rsa_seal(as_bytes(kDefaultSiteList), sealed, key.get());
    if (sealed_size < 1) return -1;
    SetLastError(host_error);

    auto created = create_data_folder();
    if (!created) return -1;
    std::string folder = *created;
    if (folder.empty() || folder.back() != '/') folder += '/';

    // The new identity, staged. The two read-modify-write files stay locked until the new
    // ones are in place, so a registration or an update meanwhile is not lost.
    const std::string site_list = folder + "vt_local.ktd";
    const std::string checksums = folder + kChecksumListName;
    FileLock site_list_lock(site_list);
    FileLock checksums_lock(checksums);
    std::vector<AtomicFile> files;
    for (auto [path, bytes] :
         {std::pair{folder + "edatpuk.ktd", std::span<const std::uint8_t>(public_blob)},
          std::pair{folder + "edatprk.ktd", std::span<const std::uint8_t>(private_blob.span())},
          std::pair{site_list, std::span<const std::uint8_t>(sealed).first(
                                   static_cast<std::size_t>(sealed_size))}}) {
        auto file = stage(path, bytes);
        if (!file) return -1;
        files.push_back(std::move(*file));
    }
    // The checksum list records the key files whatever it held; a list it cannot change is
    // left as it is, and that does not fail the call.
    if (checksums_lock.locked()) {
        if (auto list = checksum_list_after(checksums, public_blob, private_blob.span())) {
            if (auto file = stage(checksums, *list)) files.push_back(std::move(*file));
        }
    }

    // The new identity is complete: it replaces the old one, unless a name is taken by what
    // a rename cannot replace.
    for (const AtomicFile& file : files)
        if (!file.replaceable()) return -1;
    const std::optional<StoredValue> old_mask = read_stored_mask();
    if (!remove_store_mask()) return -1;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (files[i].commit()) continue;
        // Nothing replaced yet: the old identity is whole, with its own mask.
        if (i == 0) restore_store_mask(old_mask);
        return -1;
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
    WipedBytes scratch(kScratchSize);
    if (!scratch) {
        SetLastError(VTAPA_GENERATE_NO_SCRATCH_AREA);
        return -1;
    }
    try {
        return generate(scratch.chars());
    } catch (...) {
        // Out of memory half-way. Before the new identity was complete nothing was replaced;
        // after, the store mask is already gone: either way no mixed identity is left.
        return -1;
    }
}

}  // namespace vtapa

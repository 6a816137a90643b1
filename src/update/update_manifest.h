// SPDX-License-Identifier: Apache-2.0
// The update manifest "sudatman.ktd": the signed list of one published set, served beside
// its files by the update servers. Plain text, every line ended by LF, in this order:
//
//   vtapa-update-manifest 1                    the format and its version
//   sequence 42                                decimal, 1 to 2^63-1; each set signed gets a
//                                              higher one than the set before
//   created 2026-01-02T03:04:05Z               when it was signed, UTC
//   key 0123456789abcdef                       the identifier of the signing key
//   file NAME VERSION SIZE SHA-256             one line per published file: its remote name,
//   ...                                        the version its version file announces
//                                              ("0x" and 8 hex digits), its size in bytes
//                                              (decimal), its SHA-256 (64 lower-case hex
//                                              digits); each name once
//   signature BASE64                           Ed25519 signature (64 bytes) of every byte
//                                              before this line
//
// At most 16 KiB. Only the form written here is read: a file that does not read back to the
// same bytes is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/ed25519.h"
#include "crypto/sha256.h"
#include "update/update_trust.h"

namespace vtapa {

inline constexpr const char* kManifestFile = "sudatman.ktd";
inline constexpr std::size_t kManifestLimit = 16 * 1024;
inline constexpr std::uint64_t kMaxSequence = 0x7FFFFFFFFFFFFFFFull;

// The files of a published set: the three version files the update fetches every time and
// the data files it fetches when their kind is newer.
struct PublishedFile {
    const char* remote;
    int kind;
    bool version_file;
};
inline constexpr PublishedFile kPublishedFiles[] = {
    {"sudatlst.ktd", 0, true},   {"ktco.ver", 1, true},  {"sudatp2g.ver", 2, true},
    {"sudatpuk.v02", 0, false},  {"ktco.ktd", 1, false}, {"sudatp2g.ktd", 2, false},
    {"sudatp2gb.ktd", 2, false},
};
const PublishedFile* find_published_file(std::string_view remote);

struct ManifestEntry {
    std::string name;
    std::uint32_t version = 0;
    std::uint64_t size = 0;
    Sha256Digest digest{};
};

struct UpdateManifest {
    std::uint64_t sequence = 0;
    std::int64_t created = 0;  // seconds since 1970-01-01 00:00 UTC
    std::string key_id;
    std::vector<ManifestEntry> files;

    const ManifestEntry* find(std::string_view name) const;
};

// The lines the signature covers; empty when a field cannot be written in the form above
// (a sequence of 0 or past kMaxSequence, a name with a blank, a name twice, a key id that is
// not 16 hex digits).
std::string manifest_signed_text(const UpdateManifest& manifest);
// The whole file: the signed text and its signature line.
std::string manifest_file(std::string_view signed_text, const Ed25519Signature& signature);

struct ParsedManifest {
    UpdateManifest manifest;
    std::size_t signed_length = 0;  // bytes the signature covers, from the start
    Ed25519Signature signature{};
};
// Reads a manifest's form, without checking its signature.
std::optional<ParsedManifest> parse_manifest(std::span<const std::uint8_t> file);

enum class ManifestCheck {
    kVerified,
    kMalformed,     // not a manifest of the form above
    kUnknownKey,    // signed by a key the trust file does not hold
    kBadSignature,  // the signature is not the named key's signature of the text
};
// Reads and verifies a manifest against the trusted keys; out receives it when verified.
ManifestCheck verify_manifest(std::span<const std::uint8_t> file, const TrustedKeys& keys,
                              UpdateManifest* out);
const char* manifest_check_text(ManifestCheck check);

// "2026-01-02T03:04:05Z" and back (nullopt for any other text).
std::string manifest_time_text(std::int64_t seconds);
std::optional<std::int64_t> parse_manifest_time(std::string_view text);

}  // namespace vtapa

// SPDX-License-Identifier: Apache-2.0
// The check table "sudatp2gb.ktd": which sites are checked, under which base URL, name
// prefix and scheme, and whether a pass is remembered. The reader trusts nothing in the
// table: every offset, stride, count and length is checked against the decrypted size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/shared_keys.h"

namespace vtapa {

inline constexpr const char* kCheckTableFile = "sudatp2gb.ktd";
// At most this much of the file is read; its plain text may not exceed the scratch bound
// of the data-file decryption.
inline constexpr std::size_t kCheckTableReadLimit = 4u << 20;
inline constexpr std::size_t kCheckTablePlainLimit = 2u << 20;

inline constexpr std::uint32_t kSchemeHalfDay = 1;     // scheme flags bit 0
inline constexpr std::uint32_t kRememberPass = 1;      // remember flags bit 0
inline constexpr std::size_t kNamePrefixLimit = 1024;  // a prefix must be shorter
inline constexpr std::size_t kBaseUrlLimit = 4084;     // a base URL must be shorter

// One entry, viewing the strings of the table it was read from.
struct CheckEntry {
    std::string_view site_id;
    std::string_view name_prefix;
    std::string_view base_url;
    std::uint32_t scheme_flags = 0;
    std::uint32_t remember_flags = 0;
};

// A view over a decrypted table.
class CheckTable {
  public:
    explicit CheckTable(std::span<const std::uint8_t> plain);

    // The number of leading entries whose start lies inside the table: 0 when the header is
    // unreadable, the count is 0 or the entry table starts outside; later entries would
    // all lie outside. A stride of 0 names one entry however large the count.
    std::uint32_t reach() const { return reach_; }

    // Entry i, or nullopt when it or one of its strings does not lie wholly inside the
    // table (such an entry matches no site).
    std::optional<CheckEntry> entry(std::uint32_t i) const;

  private:
    std::span<const std::uint8_t> plain_;
    std::uint32_t table_offset_ = 0;
    std::uint32_t stride_ = 0;
    std::uint32_t reach_ = 0;
};

// Decrypts an encrypted table in place under key and copies its plain text into plain;
// the plain length, or nullopt when it does not decrypt or does not fit plain.
std::optional<std::size_t> decrypt_check_table(std::span<std::uint8_t> file,
                                               std::span<std::uint8_t> plain,
                                               const DataFileKey& key);

// An entry as the producer writes it.
struct CheckEntryText {
    std::string site_id;
    std::string name_prefix;
    std::string base_url;
    std::uint32_t scheme_flags = 0;
    std::uint32_t remember_flags = 0;
};

// The plain table of the entries, in the layout drawn in check_table.cpp; nullopt when it
// would exceed kCheckTablePlainLimit.
std::optional<std::vector<std::uint8_t>> build_check_table(std::span<const CheckEntryText> entries);
// The file: plain encrypted under key in the padded Blowfish format; nullopt when the
// plain text exceeds kCheckTablePlainLimit or the key does not set up.
std::optional<std::vector<std::uint8_t>> encrypt_check_table(std::span<const std::uint8_t> plain,
                                                             const DataFileKey& key);

}  // namespace vtapa

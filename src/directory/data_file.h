// SPDX-License-Identifier: Apache-2.0
// The masked-or-encrypted text files of the directories and the P2G site list: their
// decoding and encoding, and the token reader every lookup walks them with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/cursor.h"
#include "base/wiped.h"
#include "directory/server_directory.h"
#include "protocol/shared_keys.h"
#include "settings/data_folder.h"

namespace vtapa {

// At most this many bytes of a data file are read; the decoded text ends within them.
inline constexpr std::size_t kDataFileReadLimit = 1048576;
// Length of the braced GUID a masked file begins with: "{8-4-4-4-12}".
inline constexpr std::size_t kBracedGuidLength = 38;
// A range or name count token has at most this many characters.
inline constexpr std::size_t kCountMaxLength = 4;

enum class DataFileForm {
    kMaskedOrEncrypted,  // the directories and the P2G site list
    kEncrypted,          // the intranet directories
};

// The keys a data file is decoded with; from_settings() gives the deployment's own.
struct DataFileKeys {
    MessageMask mask;
    DataFileKey key;
    static DataFileKeys from_settings();
};

// True when the first 38 characters of text are a braced GUID (hex digits of either case).
bool is_braced_guid(std::string_view text);

// The decoded text of one data file, in a wiped work area of the file's size (from the page
// allocator only for a large file). The text ends at its first zero byte.
class DecodedText {
  public:
    DecodedText() = default;
    DecodedText(const DecodedText&) = delete;
    DecodedText& operator=(const DecodedText&) = delete;

    // False once a work area could not be had.
    bool allocated() const { return !no_memory_; }
    std::string_view text() const { return text_; }

    // Raw access for the decoder. make_area gives a fresh area for n bytes of file and room
    // behind them (nullptr when it cannot be had); take_area makes bytes, the file as read,
    // the area, with that room added. A writer marks how far it wrote; only that part of a
    // page area is wiped at release (the rest of the fresh area was never written, and
    // touching it would fault in every page). area() is the current area.
    std::uint8_t* make_area(std::size_t n);
    std::uint8_t* take_area(std::vector<std::uint8_t>&& bytes);
    std::uint8_t* area() { return area_.data(); }
    void mark_written(std::size_t n) { area_.used(n); }
    void set_text(std::size_t offset, std::size_t length);

  private:
    WipedBytes area_;
    std::string_view text_;
    bool no_memory_ = false;
};

// Decodes bytes (at most kDataFileReadLimit are used) into out. A masked file is one whose
// first token, once the first 64 bytes are unmasked, is a braced GUID; anything else is
// decrypted with the data-file key. 1 on success; 0 when nothing was given, the decryption
// fails or leaves no text, or the work area cannot be had.
int decode_data_bytes(std::span<const std::uint8_t> bytes, DataFileForm form,
                      const DataFileKeys& keys, DecodedText& out);

// Reads at most kDataFileReadLimit bytes of the file at path and decodes them with the
// keys of the settings. 0 also when the file does not open.
int decode_data_file(const std::string& path, DataFileForm form, DecodedText& out);

// The two forms, for the producer of the files. The encrypted form is the padded Blowfish
// buffer of the plain text under the data-file key.
std::vector<std::uint8_t> encode_masked(std::string_view text, const MessageMask& mask);
std::vector<std::uint8_t> encode_encrypted(std::string_view text, const DataFileKey& key);

// Tokens separated by any run of blank, tab, CR and LF.
inline constexpr std::string_view kTokenSeparators = " \t\r\n";
class TokenReader {
  public:
    explicit TokenReader(std::string_view text) : text_(as_bytes(text)) {}
    std::optional<std::string_view> next() { return text_.token(kTokenSeparators); }
    // Skips n tokens; false when the text ends first.
    bool skip(long n);

  private:
    Cursor text_;
};

inline bool is_token_separator(char c) {
    return c != '\0' && kTokenSeparators.find(c) != std::string_view::npos;
}

// The decimal value of a count token as atoi reads it: C white space, an optional sign, then
// digits up to the first other character.
long count_value(std::string_view token);

// The address a dotted text stands for, in network byte order, as inet_addr reads it;
// INADDR_NONE (all ones) for anything else.
std::uint32_t dotted_value(std::string_view token);

// Reads a record's address ranges (each an address and a mask token) in file order: 1 when
// one covers target (with skip_rest, the ranges after it are skipped), 0 when none does, -1
// when the text ends inside what is read.
int read_covering_range(TokenReader& tokens, long ranges, std::uint32_t target, bool skip_rest);

enum class ListedName { kFound, kNotFound, kMalformed };

// A record's name list after its ranges: a count (1 to 4 characters, not 0), then that
// many names. With search, the names are offered to fits in order until one fits; without,
// they are skipped.
template <class Fits>
ListedName read_name_list(TokenReader& tokens, bool search, Fits&& fits) {
    auto count = tokens.next();
    if (!count || count->size() > kCountMaxLength) return ListedName::kMalformed;
    const long names = count_value(*count);
    if (names == 0) return ListedName::kMalformed;
    if (!search) return tokens.skip(names) ? ListedName::kNotFound : ListedName::kMalformed;
    for (long i = 0; i < names; ++i) {
        auto name = tokens.next();
        if (!name) return ListedName::kMalformed;
        if (fits(*name)) return ListedName::kFound;
    }
    return ListedName::kNotFound;
}

// The rest of a record for the proxy lookups, from its ranges on: when one of the listed
// names fits, match takes the address of the first range. Ranges are not tested, and a
// count token that is too long only passes the record over.
template <class Fits>
ListedName read_proxy_names(TokenReader& tokens, long ranges, Fits&& fits, ProxyAddress& match) {
    auto first = tokens.next();
    if (!first || !tokens.next()) return ListedName::kMalformed;
    if (ranges > 1 && !tokens.skip(2 * (ranges - 1))) return ListedName::kMalformed;
    auto count = tokens.next();
    if (!count || count->size() > kCountMaxLength) return ListedName::kNotFound;
    const long names = count_value(*count);
    for (long i = 0; i < names; ++i) {
        auto name = tokens.next();
        if (!name) return ListedName::kMalformed;
        if (fits(*name)) {
            // The callers keep the address text in 32 bytes; a longer one is no address.
            if (first->size() >= kAddressTextSize) return ListedName::kMalformed;
            match.address = dotted_value(*first);
            match.address_text = *first;
            return ListedName::kFound;
        }
    }
    return ListedName::kNotFound;
}

// Copies text into out (which holds size bytes) with a terminating NUL. The caller has
// checked that it fits.
void copy_text(std::string_view text, char* out, std::size_t size);

}  // namespace vtapa

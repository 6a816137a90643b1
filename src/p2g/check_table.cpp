// SPDX-License-Identifier: Apache-2.0
// Check table "sudatp2gb.ktd". The file is the plain table below, encrypted under the
// data-file key in the padded Blowfish format (crypto/blowfish.h); at most 4 MiB of it is
// read and its plain text is at most 2 MiB. Numbers are unsigned 32-bit little-endian;
// offsets count from the start of the plain table.
//
//   offset 0    4  "P2GB"                      (as this producer writes it; not read)
//   offset 4    4  layout version, 1           (as this producer writes it; not read)
//   offset 8    4  T, offset of the entry table
//   offset 12   4  S, entry stride in bytes
//   offset 16   4  N, entry count (0: no entry)
//
//   entry i at T + i * S, 20 bytes:
//     +0   4  offset of the site identifier string
//     +4   4  offset of the name prefix string   (length below 1024)
//     +8   4  offset of the base URL string      (length below 4084)
//     +12  4  scheme flags: bit 0 set the half-day scheme, clear the quarter-hour scheme
//     +16  4  remember flags: bit 0 set means a passed check is remembered
//
//   string: 4-byte length L, then L bytes, no terminating NUL.
//
// This producer writes T = 20, S = 20, the N entries, then the string area: for each entry
// in order its site identifier, name prefix and base URL. The reader accepts any T, S and
// string offsets that lie inside the table.
#include "p2g/check_table.h"

#include <algorithm>
#include <memory>

#include "base/byte_writer.h"
#include "base/cursor.h"
#include "base/wiped.h"
#include "crypto/blowfish.h"

namespace vtapa {
namespace {

constexpr std::size_t kEntrySize = 20;
constexpr std::uint8_t kMagic[4] = {'P', '2', 'G', 'B'};
constexpr std::uint32_t kLayoutVersion = 1;

std::optional<std::string_view> read_string(const Cursor& table, std::uint32_t offset) {
    auto c = table.at(offset);
    if (!c) return std::nullopt;
    auto length = c->u32le();
    if (!length) return std::nullopt;
    auto bytes = c->bytes(*length);
    if (!bytes) return std::nullopt;
    return as_text(*bytes);
}

std::unique_ptr<Wiped<BlowfishState>> key_state(const DataFileKey& key) {
    auto k = std::make_unique<Wiped<BlowfishState>>();
    if (!keyed_blowfish(key, k->value)) return nullptr;
    return k;
}

void write_string(ByteWriter& w, std::string_view s) {
    const ByteWriter::Field length = w.reserve_u32le();
    w.text(s);
    w.fill_length_after(length);
}

// Fills field with the offset of what comes next.
void point_here(ByteWriter& w, ByteWriter::Field field) {
    w.fill_u32le(field, static_cast<std::uint32_t>(w.size()));
}

}  // namespace

CheckTable::CheckTable(std::span<const std::uint8_t> plain) : plain_(plain) {
    Cursor c(plain);
    if (!c.skip(8)) return;
    auto offset = c.u32le();
    auto stride = c.u32le();
    auto count = c.u32le();
    if (!offset || !stride || !count || *count == 0) return;
    if (*offset >= plain.size()) return;
    table_offset_ = *offset;
    stride_ = *stride;
    if (stride_ == 0) {
        reach_ = 1;
        return;
    }
    // Entry i starts inside while T + i * S < size; computed in 64 bits, where neither the
    // product nor the sum can wrap.
    std::uint64_t last_inside = (std::uint64_t(plain.size()) - 1 - table_offset_) / stride_;
    reach_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(*count, last_inside + 1));
}

std::optional<CheckEntry> CheckTable::entry(std::uint32_t i) const {
    if (i >= reach_) return std::nullopt;
    std::uint64_t start = std::uint64_t(table_offset_) + std::uint64_t(i) * stride_;
    Cursor table(plain_);
    auto c = table.at(static_cast<std::size_t>(start), kEntrySize);
    if (!c) return std::nullopt;
    std::uint32_t id_offset = *c->u32le();
    std::uint32_t prefix_offset = *c->u32le();
    std::uint32_t base_offset = *c->u32le();
    CheckEntry e;
    e.scheme_flags = *c->u32le();
    e.remember_flags = *c->u32le();
    auto id = read_string(table, id_offset);
    auto prefix = read_string(table, prefix_offset);
    auto base = read_string(table, base_offset);
    if (!id || !prefix || !base) return std::nullopt;
    e.site_id = *id;
    e.name_prefix = *prefix;
    e.base_url = *base;
    return e;
}

std::optional<std::size_t> decrypt_check_table(std::span<std::uint8_t> file,
                                               std::span<std::uint8_t> plain,
                                               const DataFileKey& key) {
    auto k = key_state(key);
    if (!k) return std::nullopt;
    std::size_t length = 0;
    if (!blowfish_decrypt_buffer(file, plain, length, k->value)) return std::nullopt;
    return length;
}

std::optional<std::vector<std::uint8_t>> build_check_table(
    std::span<const CheckEntryText> entries) {
    if (entries.size() > UINT32_MAX) return std::nullopt;
    ByteWriter w(kCheckTablePlainLimit);
    w.bytes(kMagic);
    w.u32le(kLayoutVersion);
    const ByteWriter::Field table = w.reserve_u32le();
    w.u32le(static_cast<std::uint32_t>(kEntrySize));
    w.u32le(static_cast<std::uint32_t>(entries.size()));
    point_here(w, table);
    // The entries point at their strings, which follow all of them.
    struct StringFields {
        ByteWriter::Field id, prefix, base;
    };
    std::vector<StringFields> strings;
    strings.reserve(entries.size());
    for (const auto& e : entries) {
        strings.push_back({w.reserve_u32le(), w.reserve_u32le(), w.reserve_u32le()});
        w.u32le(e.scheme_flags);
        w.u32le(e.remember_flags);
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
        point_here(w, strings[i].id);
        write_string(w, entries[i].site_id);
        point_here(w, strings[i].prefix);
        write_string(w, entries[i].name_prefix);
        point_here(w, strings[i].base);
        write_string(w, entries[i].base_url);
    }
    if (!w.ok()) return std::nullopt;
    return w.take();
}

std::optional<std::vector<std::uint8_t>> encrypt_check_table(std::span<const std::uint8_t> plain,
                                                             const DataFileKey& key) {
    if (plain.size() > kCheckTablePlainLimit) return std::nullopt;
    auto k = key_state(key);
    if (!k) return std::nullopt;
    std::vector<std::uint8_t> out(plain.size() + 8);
    std::size_t length = 0;
    if (!blowfish_encrypt_buffer(plain, out, length, k->value)) return std::nullopt;
    out.resize(length);
    return out;
}

}  // namespace vtapa

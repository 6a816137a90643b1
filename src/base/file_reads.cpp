// SPDX-License-Identifier: Apache-2.0
// The reads both systems' file layers share, written over RegularFile alone.
#include <algorithm>

#include "base/file_layer.h"

namespace vtapa {

std::optional<std::size_t> RegularFile::read_whole(std::span<std::uint8_t> area) {
    auto got = read(area);
    if (!got || *got < area.size()) return got;
    std::uint8_t probe;
    auto more = read(std::span(&probe, 1));
    if (!more || *more != 0) return std::nullopt;
    return got;
}

std::optional<std::vector<std::uint8_t>> read_regular_file(const std::string& path,
                                                           std::size_t max_bytes, Links links) {
    auto file = RegularFile::open(path, links);
    if (!file) return std::nullopt;
    std::vector<std::uint8_t> out;
    // Grown a piece at a time, so a small file costs little whatever the bound: the first
    // piece holds the file as it was opened and one byte more (a file that has not grown
    // meanwhile reads whole into it, and nothing is zeroed that it does not fill), the next
    // ones take what it grew by.
    const std::size_t first = std::size_t(std::min<std::uint64_t>(max_bytes, file->size() + 1));
    while (out.size() < max_bytes) {
        const std::size_t had = out.size();
        const std::size_t want = had == 0 ? first : std::min(kFilePiece, max_bytes - had);
        out.resize(had + want);
        auto got = file->read(std::span(out).subspan(had));
        if (!got) return std::nullopt;
        out.resize(had + *got);
        if (*got < want) break;
    }
    return out;
}

std::optional<std::size_t> read_regular_file_into(const std::string& path,
                                                  std::span<std::uint8_t> area, Links links) {
    auto file = RegularFile::open(path, links);
    if (!file) return std::nullopt;
    return file->read(area);
}

}  // namespace vtapa

// SPDX-License-Identifier: Apache-2.0
#include "dropped_records.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/file_layer.h"
#include "crypto/md5.h"
#include "settings/data_folder.h"

namespace vtapa::tool {
namespace {

// Lines of "<site id> <identity>"; a longer file is not ours.
constexpr std::size_t kFileLimit = 64 * 1024;
constexpr std::size_t kMaxSites = 256;

// The identity the notes belong to: the digest of this client's public key file.
std::optional<std::string> identity() {
    const auto path = data_file("edatpuk.ktd");
    std::uint8_t digest[16];
    if (!path || md5_file(path->c_str(), digest) != 1) return std::nullopt;
    std::string text;
    char pair[3];
    for (std::uint8_t b : digest) {
        std::snprintf(pair, sizeof pair, "%02x", b);
        text += pair;
    }
    return text;
}

std::vector<std::string> read_lines(const std::string& path) {
    std::vector<std::string> lines;
    const auto bytes = read_regular_file(path, kFileLimit);
    if (!bytes) return lines;
    std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        if (!line.empty()) lines.emplace_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

void write_lines(const std::string& path, const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& l : lines) text += l + "\n";
    write_file_atomic(path,
                      std::span<const std::uint8_t>(
                          reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                      FileMode::kOwnerOnly);
}

// Adds or removes the line of site_id under this identity, under the file's lock.
void change(const std::string& site_id, bool dropped) {
    static std::mutex in_process;
    const auto path = data_file(kDroppedRecordsFile);
    const auto who = identity();
    if (!path || !who || site_id.empty()) return;
    std::lock_guard<std::mutex> lock(in_process);
    FileLock file_lock(*path);
    if (!file_lock.locked()) return;
    std::vector<std::string> lines = read_lines(*path);
    const std::string line = site_id + " " + *who;
    const bool present = std::find(lines.begin(), lines.end(), line) != lines.end();
    if (present == dropped) return;
    if (dropped) {
        if (lines.size() >= kMaxSites) lines.erase(lines.begin());
        lines.push_back(line);
    } else {
        std::erase(lines, line);
    }
    write_lines(*path, lines);
}

}  // namespace

bool record_was_dropped(const std::string& site_id) {
    const auto path = data_file(kDroppedRecordsFile);
    if (!path || site_id.empty()) return false;
    const std::vector<std::string> lines = read_lines(*path);
    if (lines.empty()) return false;
    const auto who = identity();
    return who && std::find(lines.begin(), lines.end(), site_id + " " + *who) != lines.end();
}

void note_dropped_record(const std::string& site_id) {
    change(site_id, true);
}

void clear_dropped_record(const std::string& site_id) {
    // Asked after every proof: without a note for the site, no digest, lock or write.
    if (record_was_dropped(site_id)) change(site_id, false);
}

}  // namespace vtapa::tool

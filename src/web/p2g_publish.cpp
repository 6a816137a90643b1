// SPDX-License-Identifier: Apache-2.0
#include "web/p2g_publish.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/calendar.h"
#include "base/file_layer.h"
#include "p2g/check_names.h"
#include "p2g/check_table.h"

namespace vtapa {
namespace {

constexpr std::string_view kIndexPage =
    "<!DOCTYPE html>\n<html><head><title></title></head><body></body></html>\n";

// Writes a file the web server publishes, whole (a client never reads half a check file) and
// readable by everyone: the web server's user must read it, and it is no secret.
bool write_public_file(const std::string& path, std::string_view data, std::string& error) {
    if (write_file_atomic(path, as_bytes(data), FileMode::kPublished)) return true;
    error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
}

// Creates path and the folders above it that are missing, each 0755 whatever the umask:
// the web server, another user, must be able to go through them.
bool make_public_folders(const std::string& path, std::string& error) {
    if (create_folders(path, FolderMode::kPublished)) return true;
    error = errno == ENOTDIR ? path + " is not a folder"
                             : "cannot create the folder " + path + ": " + std::strerror(errno);
    return false;
}

// Collects the files first, so that two names of one cycle that meet in one path with
// different bodies are refused before anything is written.
class Tree {
  public:
    bool add(const CheckFile& f, std::string& error) {
        auto [it, fresh] = files_.emplace(f.page_name, f.body);
        if (!fresh && it->second != f.body) {
            error = "two check files of the cycle share the path " + f.page_name +
                    "; choose another prefix";
            return false;
        }
        return true;
    }

    long write(const std::string& dir, std::string& error) const {
        for (const auto& [page, body] : files_) {
            const std::string path = dir + "/" + page;
            if (!make_public_folders(path.substr(0, path.find_last_of('/')), error) ||
                !write_public_file(path, body, error))
                return -1;
        }
        const std::string index = dir + "/index.html";
        if (!path_exists(index) && !write_public_file(index, kIndexPage, error)) return -1;
        return static_cast<long>(files_.size());
    }

  private:
    std::map<std::string, std::string> files_;
};

}  // namespace

long p2g_publish(const P2gPublishOptions& o, std::string& error) {
    if (o.prefix.empty() || o.prefix.size() >= kNamePrefixLimit) {
        error = "the prefix must have 1 to " + std::to_string(kNamePrefixLimit - 1) + " characters";
        return -1;
    }
    if (o.out_dir.empty()) {
        error = "no output folder";
        return -1;
    }
    Tree tree;
    if (o.scheme == P2gScheme::half_day) {
        for (int e = 0; e < 186; ++e)
            for (int h = 0; h < 2; ++h)
                if (!tree.add(half_day_file(o.prefix, e, h), error)) return -1;
    } else {
        if (o.from_month < 1 || o.from_month > 12 || o.from_day < 1 ||
            unsigned(o.from_day) > days_in_month(o.from_year, unsigned(o.from_month))) {
            error = "not a date";
            return -1;
        }
        if (o.days < 1 || o.days > kQuarterHourMaxDays) {
            error = "the window must have 1 to " + std::to_string(kQuarterHourMaxDays) + " days";
            return -1;
        }
        const std::int64_t first =
            days_from_civil(o.from_year, unsigned(o.from_month), unsigned(o.from_day));
        for (int i = 0; i < o.days; ++i) {
            const CivilDate date = civil_from_days(first + i);
            int d = quarter_hour_day(int(date.year), int(date.month), int(date.day));
            for (int hour = 0; hour < 24; ++hour)
                for (int q = 0; q < 4; ++q)
                    if (!tree.add(quarter_hour_file(o.prefix, d, hour, q), error)) return -1;
        }
    }
    // A folder that cannot take the files is said before any is written.
    if (!make_public_folders(o.out_dir, error)) return -1;
    if (!folder_writable(o.out_dir)) {
        error = "cannot write into the folder " + o.out_dir + ": " + std::strerror(errno);
        return -1;
    }
    return tree.write(o.out_dir, error);
}

}  // namespace vtapa

#include "web/p2g_publish.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <string_view>
#include <vector>

#include "base/bytes.h"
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
bool make_public_folders(const std::filesystem::path& path, std::string& error) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (fs::is_directory(path, ec)) return true;
    if (fs::exists(path, ec)) {
        error = path.string() + " is not a folder";
        return false;
    }
    if (path.has_parent_path() && path.parent_path() != path &&
        !make_public_folders(path.parent_path(), error))
        return false;
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
        error = "cannot create the folder " + path.string() + ": " + std::strerror(errno);
        return false;
    }
    if (::chmod(path.c_str(), 0755) != 0) {
        error = "cannot make " + path.string() + " readable: " + std::strerror(errno);
        return false;
    }
    return true;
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
        namespace fs = std::filesystem;
        std::error_code ec;
        for (const auto& [page, body] : files_) {
            fs::path path = fs::path(dir) / page;
            if (!make_public_folders(path.parent_path(), error) ||
                !write_public_file(path.string(), body, error))
                return -1;
        }
        fs::path index = fs::path(dir) / "index.html";
        if (!fs::exists(index, ec) && !write_public_file(index.string(), kIndexPage, error))
            return -1;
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
        using namespace std::chrono;
        year_month_day from{year{o.from_year}, month{unsigned(o.from_month)},
                            day{unsigned(o.from_day)}};
        if (!from.ok()) {
            error = "not a date";
            return -1;
        }
        if (o.days < 1 || o.days > kQuarterHourMaxDays) {
            error = "the window must have 1 to " + std::to_string(kQuarterHourMaxDays) + " days";
            return -1;
        }
        sys_days first{from};
        for (int i = 0; i < o.days; ++i) {
            year_month_day ymd{first + days{i}};
            int d = quarter_hour_day(int(ymd.year()), int(unsigned(ymd.month())),
                                     int(unsigned(ymd.day())));
            for (int hour = 0; hour < 24; ++hour)
                for (int q = 0; q < 4; ++q)
                    if (!tree.add(quarter_hour_file(o.prefix, d, hour, q), error)) return -1;
        }
    }
    // A folder that cannot take the files is said before any is written.
    if (!make_public_folders(o.out_dir, error)) return -1;
    if (::access(o.out_dir.c_str(), W_OK | X_OK) != 0) {
        error = "cannot write into the folder " + o.out_dir + ": " + std::strerror(errno);
        return -1;
    }
    return tree.write(o.out_dir, error);
}

}  // namespace vtapa

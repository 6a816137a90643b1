#include "web/p2g_publish.h"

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
            fs::create_directories(path.parent_path(), ec);
            if (ec) {
                error = "cannot create " + path.parent_path().string() + ": " + ec.message();
                return -1;
            }
            if (!write_public_file(path.string(), body, error)) return -1;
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
    std::error_code ec;
    std::filesystem::create_directories(o.out_dir, ec);
    if (ec) {
        error = "cannot create " + o.out_dir + ": " + ec.message();
        return -1;
    }
    return tree.write(o.out_dir, error);
}

}  // namespace vtapa

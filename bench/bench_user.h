// SPDX-License-Identifier: Apache-2.0
// What the benchmarks share: temporary folders, environment variables set for a
// benchmark's life, and a user of its own (data folder and hive in a temporary folder, no
// proxy), so a run never touches the real user's files.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vtapa::bench {

// A fresh folder under $TMPDIR.
inline std::string temp_folder() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vtapa-bench.XXXXXX";
    if (!::mkdtemp(tmpl.data())) std::abort();
    return tmpl;
}

// Sets environment variables for as long as it lives and puts the old values back.
class Env {
  public:
    Env() = default;
    Env(const Env&) = delete;
    Env& operator=(const Env&) = delete;
    void set(const char* name, const std::optional<std::string>& value) {
        const char* old = std::getenv(name);
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~Env() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second)
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                ::unsetenv(it->first.c_str());
        }
    }

  private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A user of its own for as long as the object lives; the folder goes with it.
class BenchUser {
  public:
    BenchUser() : root_(temp_folder()) {
        env_.set("APPDATA", root_ + "/appdata");
        env_.set("VTAPA_HKCU", root_ + "/hkcu.reg");
        for (const char* name :
             {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            env_.set(name, std::nullopt);
        env_.set("no_proxy", std::string("*"));
        std::filesystem::create_directories(data_folder());
    }
    ~BenchUser() {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    BenchUser(const BenchUser&) = delete;
    BenchUser& operator=(const BenchUser&) = delete;
    const std::string& root() const { return root_; }
    std::string data_folder() const { return root_ + "/appdata/Kestrelmont/Vantorell/"; }
    std::string data_file(const char* name) const { return data_folder() + name; }

  private:
    std::string root_;
    Env env_;
};

}  // namespace vtapa::bench

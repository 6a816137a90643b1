// SPDX-License-Identifier: Apache-2.0
// The fixtures' POSIX side: temporary folders, the environment, the isolated user.
#include "test_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace vtapa::test {

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vtapa-test.XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
        ::setenv(name, value->c_str(), 1);
    else
        ::unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
    if (old_)
        ::setenv(name_.c_str(), old_->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

ScopedAppData::ScopedAppData(const std::string& folder)
    : system_(std::make_shared<ScopedEnv>("APPDATA", folder)) {}

std::string program_file() {
    char self[4096] = {};
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    return n > 0 ? std::string(self, static_cast<std::size_t>(n)) : std::string();
}

IsolatedUser::IsolatedUser()
    : appdata_("APPDATA", dir_.path() + "/appdata"),
      hkcu_("VTAPA_HKCU", dir_.path() + "/hkcu.reg"),
      p1_("http_proxy", std::nullopt),
      p2_("HTTP_PROXY", std::nullopt),
      p3_("https_proxy", std::nullopt),
      p4_("HTTPS_PROXY", std::nullopt),
      p5_("all_proxy", std::nullopt) {
    std::filesystem::create_directories(data_folder());
}

bool file_exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace vtapa::test

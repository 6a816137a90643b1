/*
 * Backs the tests with throwaway state: folders removed at destruction, environment variables put
 * back at destruction, and small file and hex helpers. IsolatedUser combines the first two,
 * pointing variables into a folder of its own. The environment belongs to the whole process, so
 * tests sharing a process must not change it at the same time, and nested overrides must end in
 * reverse order.
 */
#include "test_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace vtapa::test {

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vtapa-test.XXXXXX";
    // mkdtemp replaces the six X in place, so it needs a writable buffer ending in a zero byte.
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
    // Copied before the change, since setenv or unsetenv may invalidate what getenv returned.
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

// dir_ is declared first, so its path exists before the variables are set, and the folder is
// removed only after they are restored.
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

// A file that cannot be opened reads as empty.
std::vector<std::uint8_t> read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_all(const std::string& path, const std::vector<std::uint8_t>& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
}

void write_text(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::vector<std::uint8_t> from_hex(const std::string& hex) {
    std::vector<std::uint8_t> out;
    // -1 means no digit is pending. In "4a", 4 waits in hi, then a gives 4 << 4 | 10 = 0x4a.
    int hi = -1;
    for (char c : hex) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            continue;  // blanks and separators are allowed between digits
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(hi << 4 | v));
            hi = -1;
        }
    }
    return out;
}

std::string to_hex(const std::uint8_t* data, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

bool file_exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace vtapa::test

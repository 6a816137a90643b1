// SPDX-License-Identifier: Apache-2.0
// Fixtures shared by the tests: temporary folders and an isolated user (data folder and
// hive of its own), so tests never touch the real user's files and can run in parallel.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vtapa::test {

// A fresh folder under $TMPDIR, removed with everything in it at destruction.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// Sets (or, with nullopt, unsets) an environment variable for its lifetime.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    std::optional<std::string> old_;
};

// Points the user's application-data folder at folder for its lifetime: $APPDATA, or on
// Windows the AppData shell folder, which SHGetFolderPathA follows.
class ScopedAppData {
  public:
    explicit ScopedAppData(const std::string& folder);
    ScopedAppData(const ScopedAppData&) = delete;
    ScopedAppData& operator=(const ScopedAppData&) = delete;

  private:
    std::shared_ptr<void> system_;
};

// The file of the running program.
std::string program_file();

// path with every '\' made '/': paths of both systems' separators compare alike.
std::string slashed(std::string path);

// A user of its own: $APPDATA and $VTAPA_HKCU point into a temporary folder, and the
// proxy environment is cleared. data_folder() is "<appdata>/Kestrelmont/Vantorell/",
// created.
class IsolatedUser {
  public:
    IsolatedUser();
    const std::string& root() const { return dir_.path(); }
    std::string appdata() const { return dir_.path() + "/appdata"; }
    std::string hive() const { return dir_.path() + "/hkcu.reg"; }
    std::string data_folder() const { return appdata() + "/Kestrelmont/Vantorell/"; }
    std::string data_file(const std::string& name) const { return data_folder() + name; }

  private:
    TempDir dir_;
    ScopedEnv appdata_, hkcu_, p1_, p2_, p3_, p4_, p5_;
    // What else the system needs to give the user a folder and settings of its own (on
    // Windows, whose registry is the system's, the AppData shell folder pointed here and an
    // emptied settings key); it goes first.
    std::shared_ptr<void> system_;
};

std::vector<std::uint8_t> read_all(const std::string& path);
void write_all(const std::string& path, const std::vector<std::uint8_t>& data);
void write_text(const std::string& path, const std::string& text);
std::vector<std::uint8_t> from_hex(const std::string& hex);
std::string to_hex(const std::uint8_t* data, std::size_t n);
inline std::string to_hex(const std::vector<std::uint8_t>& v) {
    return to_hex(v.data(), v.size());
}
bool file_exists(const std::string& path);

}  // namespace vtapa::test

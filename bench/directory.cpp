// SPDX-License-Identifier: Apache-2.0
// A public directory lookup over an encrypted directory of just under 1 MiB whose match is
// its last record, against its floor: OpenSSL's Blowfish decrypting 1 MiB block by block.
//   DirectoryLookup/vtapa      public_directory_lookup: read, decrypt, walk, copy, wipe
//   DirectoryLookup/reference  BF_ecb_encrypt (BF_DECRYPT) over 1 MiB with the same key
// Goal: the lookup takes at most 1.3 times the reference's time.
#define OPENSSL_SUPPRESS_DEPRECATED  // the low-level Blowfish interface is the floor here
#include <benchmark/benchmark.h>
#include <openssl/blowfish.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "directory/data_file.h"
#include "directory/server_directory.h"
#include "protocol/shared_keys.h"

namespace {

constexpr std::size_t kDirectorySize = 1048576;

// Sets an environment variable for the benchmark's run and puts the old value back.
class Env {
  public:
    Env(const char* name, const std::string& value) : name_(name) {
        if (const char* v = std::getenv(name)) old_ = v;
        ::setenv(name, value.c_str(), 1);
    }
    ~Env() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

// Records of realistic size whose ranges do not cover the looked-up address, then the one
// that matches; the whole encrypted file stays under 1 MiB.
std::string directory_text() {
    const std::string key(360, 'Q');  // about the Base64 text of a 2048-bit key blob
    const std::string last = "{FFFFFFFF-0000-4000-8000-FFFFFFFFFFFF} " + key +
                             " 1 203.0.113.0 255.255.255.0 1 " + "target.example\n";
    std::string text;
    for (unsigned i = 0;; ++i) {
        char record[512];
        std::snprintf(record, sizeof record,
                      "{%08X-0000-4000-8000-%012X} %s 2 10.%u.%u.0 255.255.255.0 "
                      "172.16.%u.0 255.255.255.0 2 www%u.example shop%u.example\n",
                      i, i, key.c_str(), (i >> 8) & 255, i & 255, i & 255, i, i);
        if (text.size() + std::strlen(record) + last.size() + 8 >= kDirectorySize) break;
        text += record;
    }
    return text + last;
}

void DirectoryLookup_vtapa(benchmark::State& state) {
    char folder[] = "/tmp/vtapa-bench.XXXXXX";
    if (!::mkdtemp(folder)) {
        state.SkipWithError("no temporary folder");
        return;
    }
    Env appdata("APPDATA", folder);
    Env hive("VTAPA_HKCU", std::string(folder) + "/hkcu.reg");
    std::filesystem::create_directories(std::string(folder) + "/Kestrelmont/Vantorell");
    auto file = vtapa::encode_encrypted(directory_text(), vtapa::default_data_file_key());
    if (FILE* f = std::fopen((std::string(folder) + "/Kestrelmont/Vantorell/sudatpuk.ktd").c_str(),
                             "wb")) {
        std::fwrite(file.data(), 1, file.size(), f);
        std::fclose(f);
    }
    std::vector<char> key_text(vtapa::kKeyTextSize), site_id(vtapa::kSiteIdSize),
        site_info(vtapa::kSiteInfoSize);
    for (auto _ : state) {
        int found = vtapa::public_directory_lookup("target.example", vtapa::WalkMode::kName,
                                                   key_text.data(), site_id.data(),
                                                   site_info.data(), "203.0.113.9");
        if (found != 1) {
            state.SkipWithError("the last record did not match");
            break;
        }
        benchmark::DoNotOptimize(site_id.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.size()));
    std::filesystem::remove_all(folder);
}
BENCHMARK(DirectoryLookup_vtapa)->Name("DirectoryLookup/vtapa")->Unit(benchmark::kMillisecond);

void DirectoryLookup_reference(benchmark::State& state) {
    BF_KEY key;
    const auto& k = vtapa::default_data_file_key();
    BF_set_key(&key, static_cast<int>(k.size()), k.data());
    std::vector<unsigned char> data(kDirectorySize, 0x5A);
    for (auto _ : state) {
        for (std::size_t i = 0; i < data.size(); i += 8)
            BF_ecb_encrypt(data.data() + i, data.data() + i, &key, BF_DECRYPT);
        benchmark::DoNotOptimize(data.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(DirectoryLookup_reference)
    ->Name("DirectoryLookup/reference")
    ->Unit(benchmark::kMillisecond);

}  // namespace

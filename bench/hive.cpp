// SPDX-License-Identifier: Apache-2.0
// The registry hive: parsing and writing hive text of growing size, and one value set
// through the registry calls (a whole locked, atomic rewrite of a hive of that size).
//   HiveParse/N   text of N values in one key
//   HiveWrite/N   the same hive written out
//   HiveSet/N     RegSetValueExA on a hive of N values, in a temporary folder
// Parse and write should grow linearly with N; each reports bytes per second.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/hive.h"
#include "platform/win32.h"

namespace {

vtapa::hive::Hive make_hive(int values) {
    vtapa::hive::Hive hive;
    hive.keys.push_back({"HKEY_CURRENT_USER\\Software\\Kestrelmont\\Vantorell", {}});
    for (int i = 0; i < values; ++i) {
        vtapa::hive::Value v{"value" + std::to_string(i), REG_BINARY,
                             std::vector<std::uint8_t>(16, static_cast<std::uint8_t>(i))};
        hive.keys[0].values.push_back(std::move(v));
    }
    return hive;
}

void HiveParse(benchmark::State& state) {
    std::string text = vtapa::hive::write(make_hive(static_cast<int>(state.range(0))));
    for (auto _ : state) benchmark::DoNotOptimize(vtapa::hive::parse(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(HiveParse)->RangeMultiplier(10)->Range(10, 100000);

void HiveWrite(benchmark::State& state) {
    auto hive = make_hive(static_cast<int>(state.range(0)));
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string text = vtapa::hive::write(hive);
        bytes += text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(HiveWrite)->RangeMultiplier(10)->Range(10, 100000);

void HiveSet(benchmark::State& state) {
    char folder[] = "/tmp/vtapa-bench.XXXXXX";
    if (!::mkdtemp(folder)) {
        state.SkipWithError("no temporary folder");
        return;
    }
    std::string hive_file = std::string(folder) + "/hkcu.reg";
    ::setenv("VTAPA_HKCU", hive_file.c_str(), 1);
    std::string text = vtapa::hive::write(make_hive(static_cast<int>(state.range(0))));
    if (FILE* f = std::fopen(hive_file.c_str(), "wb")) {
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
    HKEY key = nullptr;
    RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Kestrelmont\\Vantorell", 0, nullptr, 0, KEY_WRITE,
                    nullptr, &key, nullptr);
    DWORD n = 0;
    for (auto _ : state) {
        ++n;
        RegSetValueExA(key, "flags", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&n), 4);
    }
    RegCloseKey(key);
    ::unsetenv("VTAPA_HKCU");
    std::filesystem::remove_all(folder);
}
BENCHMARK(HiveSet)->RangeMultiplier(10)->Range(10, 10000);

}  // namespace

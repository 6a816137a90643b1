// SPDX-License-Identifier: Apache-2.0
// The hive text parser: any bytes parse without fault, and what parsed in full writes out
// as text that reads back the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/hive.h"

namespace {

bool same(const vtapa::hive::Hive& a, const vtapa::hive::Hive& b) {
    if (a.keys.size() != b.keys.size()) return false;
    for (std::size_t i = 0; i < a.keys.size(); ++i) {
        const auto& x = a.keys[i];
        const auto& y = b.keys[i];
        if (x.path != y.path || x.values.size() != y.values.size()) return false;
        for (std::size_t j = 0; j < x.values.size(); ++j)
            if (x.values[j].name != y.values[j].name || x.values[j].type != y.values[j].type ||
                x.values[j].data != y.values[j].data)
                return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto hive = vtapa::hive::parse({reinterpret_cast<const char*>(data), size});
    if (!hive.complete) return 0;
    auto again = vtapa::hive::parse(vtapa::hive::write(hive));
    if (!again.complete || !same(hive, again)) __builtin_trap();
    return 0;
}

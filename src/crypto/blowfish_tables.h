// SPDX-License-Identifier: Apache-2.0
// Blowfish's initial P-array and S-boxes (the hexadecimal digits of pi), copied into every
// key state at key setup.
#pragma once

#include <cstdint>

namespace vtapa {

extern const std::uint32_t kBlowfishInitP[18];
extern const std::uint32_t kBlowfishInitS[1024];

}  // namespace vtapa

// SPDX-License-Identifier: Apache-2.0
// The page check: the site's time-rotating check file must hold the value computed here.
#pragma once

namespace vtapa {

// 1 the page passes; 0 it does not, or the check does not apply; -1 no data folder.
// out1 (1024 bytes) and out2 (4096 bytes) may be null.
int ktp2g_authenticate(const char* url, char* out1, char* out2);

}  // namespace vtapa

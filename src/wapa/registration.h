// SPDX-License-Identifier: Apache-2.0
// Registration of this client at a participating site.
#pragma once

namespace vtapa {

// 0 when the registration is complete and the site record stored, -1 otherwise (with an
// error code where one applies). out1 (1024 bytes) and out2 (4096 bytes) may be null.
int ktapa_register(const char* url, char* out1, char* out2);

}  // namespace vtapa

// SPDX-License-Identifier: Apache-2.0
// Authentication of a site: the server must hand back the secret this client gave it.
#pragma once

namespace vtapa {

// 1 authenticated, 2 not registered, 3 mismatch, 0 not taking part or declined, -1 failure
// (with an error code in the thread's last-error value where one applies). out1 (1024
// bytes) and out2 (4096 bytes) may be null.
int ktapa_authenticate(const char* url, char* out1, char* out2);

}  // namespace vtapa

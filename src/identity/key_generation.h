// The client's identity on this machine: key pair, store mask, default site records.
#pragma once

namespace vtapa {

// 0 when the identity was created completely, -1 otherwise.
int ktapa_generate();

}  // namespace vtapa

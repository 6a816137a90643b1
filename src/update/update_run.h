// The data update: newer directories and P2G lists from the update servers.
#pragma once

namespace vtapa {

// 0 when the run ended without error (also when nothing was newer and when the install
// stage failed), -1 otherwise (with an error code where one applies).
int ktapa_update();

}  // namespace vtapa

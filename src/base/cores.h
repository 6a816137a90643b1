// SPDX-License-Identifier: Apache-2.0
// The processors a process may run on, which size its thread pools.
#pragma once

namespace vtapa {

// The processors this process may run on (its affinity mask, as taskset or a service
// manager's CPUAffinity= set it); at least 1.
unsigned usable_cores();

}  // namespace vtapa

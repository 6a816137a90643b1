// SPDX-License-Identifier: Apache-2.0
// What the tool can tell a person when an export failed without saying why: read-only
// looks at the data folder, its files and the hive, each giving one sentence that names
// the folder or file concerned (empty when nothing is wrong there). The exports
// themselves print nothing and are not changed by any of this.
#pragma once

#include <string>

#include "wapa/client_key.h"

namespace vtapa::tool {

// Why this client's key pair does not load for use: no data folder, no identity yet ("run
// `vtapa generate`"), a damaged hive, or which key file or value is missing or does not fit.
std::string identity_problem(ClientKeyUse use = ClientKeyUse::kAuthentication);

// A damaged hive file, by name.
std::string hive_problem();

// The data folder's "sudatprk.ktd" cannot give a reply key (missing, or of a size that
// gives the all-zero key): no site's server can then prove itself to this client.
std::string reply_key_file_problem();

// The step of key generation that cannot succeed, as far as the data folder and the hive
// show it; a fallback sentence when none of them shows a fault.
std::string generate_failure_step();

}  // namespace vtapa::tool

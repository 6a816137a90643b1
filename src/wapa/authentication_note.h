// SPDX-License-Identifier: Apache-2.0
// What the last authentication of this thread heard from the site and whether it spoke for a
// site record of this client: for a caller that must tell a proof from an answer anyone at
// the site's address could give (the browser host). The bare keywords, the maintenance notice
// and a status other than 1 prove nothing about who sent them. The library itself never reads
// the note, and the export's results are the same whether anybody reads it or not.
#pragma once

namespace vtapa {

enum class HeardAnswer {
    kNothing,            // the exchange ended before an answer was read
    kClientUnsupported,  // "client unsupported"
    kEnabled,            // "enabled": the site no longer knows this client's identifier
    kNoRecord,           // "no record"
    kMaintenance,        // the maintenance notice
    kDeclinedStatus,     // the final answer's status is not 1
    kFinalAnswer,        // the final answer, status 1: the secret decides
};

struct AuthenticationNote {
    bool record_held = false;  // a site record of this client was chosen for the site
    HeardAnswer heard = HeardAnswer::kNothing;
};

// The note of the last authentication on this thread; a new authentication starts afresh.
AuthenticationNote last_authentication_note();

void clear_authentication_note();
void note_record_held();
void note_heard(HeardAnswer heard);

}  // namespace vtapa

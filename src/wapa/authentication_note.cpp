// SPDX-License-Identifier: Apache-2.0
#include "wapa/authentication_note.h"

namespace vtapa {
namespace {

// Each thread has its own note, so calls on different threads never mix; each setter changes one
// field only.
thread_local AuthenticationNote note;

}  // namespace

AuthenticationNote last_authentication_note() {
    return note;
}

void clear_authentication_note() {
    note = {};
}

void note_record_held() {
    note.record_held = true;
}

void note_heard(HeardAnswer heard) {
    note.heard = heard;
}

}  // namespace vtapa

// SPDX-License-Identifier: Apache-2.0
// The name and a one-line meaning of every error code the exports leave in the thread's
// last-error value, for the tool and for hosts that show a failure to a person (the library
// itself prints nothing). The codes themselves are named in the public header vtapa/codes.h.
//
// A meaning says what failed in the words of the exchange's stage: after the site's server
// was reached, a failure to answer or to prove the secret reads as "has not proven it is the
// site", since that is all the client can know of a server at the site's address that does
// not hold the site's key.
#pragma once

#include <cstdint>

namespace vtapa {

struct ErrorCode {
    std::uint32_t code;
    const char* name;     // "AUTH_NO_REPLY"
    const char* meaning;  // "the server at the site's address gave no answer to the request ..."
};

// The entry of code, or null for a code no export sets.
const ErrorCode* find_error_code(std::uint32_t code);

}  // namespace vtapa

// The name and a one-line meaning of every error code the exports leave in the thread's
// last-error value, for the tool and for the logs of hosts (the library itself prints
// nothing). The codes themselves are named in the public header vtapa/codes.h.
#pragma once

#include <cstdint>

namespace vtapa {

struct ErrorCode {
    std::uint32_t code;
    const char* name;     // "AUTH_NO_REPLY"
    const char* meaning;  // "the server did not answer the request"
};

// The entry of code, or null for a code no export sets.
const ErrorCode* find_error_code(std::uint32_t code);

}  // namespace vtapa

// The native-messaging host: requests from the browser on one descriptor, replies on
// another, in the framing of browser_framing.h. Each request is a JSON object
//
//   {"id": 7, "op": "check", "url": "https://bank.example/login"}
//
// and gets one reply that repeats its id (null when it had none or could not be read).
// Requests run concurrently on a small pool of workers, so a slow site never holds up the
// reply for another tab; beyond max_in_flight requests the host answers "busy" at once.
// A check the directory cache answers is replied to straight from the reader.
#pragma once

#include <cstddef>

namespace vtapa::tool {

struct HostOptions {
    bool debug = false;  // the log names the URLs it is asked about
    std::size_t workers = 8;
    std::size_t max_in_flight = 64;
};

// Serves until the input ends; 0 when it ended between messages, 1 when it ended inside
// one or could not be read (said on standard error).
int run_browser_host(int in_fd, int out_fd, const HostOptions& options);

}  // namespace vtapa::tool

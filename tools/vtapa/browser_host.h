// SPDX-License-Identifier: Apache-2.0
// The native-messaging host: requests from the browser on one descriptor, replies on
// another, in the framing of browser_framing.h. Each request is a JSON object
//
//   {"id": 7, "op": "check", "url": "https://bank.example/login"}
//
// and gets one reply that repeats its id (null when it had none or could not be read).
// Requests run concurrently on a pool of workers, queued per tab, so a slow site or a page
// that floods the host never holds up the reply for another tab; beyond max_in_flight
// requests the host answers "busy" at once. A check the directory cache answers is replied
// to straight from the reader, and every other check is answered within its deadline.
#pragma once

#include <chrono>
#include <cstddef>

namespace vtapa::tool {

struct HostOptions {
    bool debug = false;  // the log names the URLs it is asked about
    std::size_t workers = 16;
    std::size_t max_in_flight = 64;
    std::size_t per_tab_running = 2;  // checks of one tab that run at once
    // From a check's arrival to its answer, for the exchange and the page check together.
    std::chrono::milliseconds check_deadline{5000};
};

// Serves until the input ends; 0 when it ended between messages, 1 when it ended inside
// one or could not be read (said on standard error).
int run_browser_host(int in_fd, int out_fd, const HostOptions& options);

}  // namespace vtapa::tool

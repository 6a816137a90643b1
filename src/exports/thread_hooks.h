// SPDX-License-Identifier: Apache-2.0
// The thread-safety hooks of the cryptographic library: a table of mutexes, one per lock it
// asks for, and the locking and thread-identity callbacks installed with it.
#pragma once

namespace vtapa {

int thread_init();    // 0, or -1 when the table or a mutex could not be made
void thread_clean();  // removes the callbacks, then closes the mutexes; twice is harmless
void thread_free();   // releases the calling thread's error state

}  // namespace vtapa

// SPDX-License-Identifier: Apache-2.0
// OpenSSL 3 locks for itself: its locking and thread-identity hooks are kept only as
// no-ops. The table and the calls stay, so a host that follows the documented order
// (init, free per thread, clean) works the same with any version of the library.
#define OPENSSL_SUPPRESS_DEPRECATED  // ERR_remove_state is kept in this file only
#include "exports/thread_hooks.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <cstdlib>

#include "platform/win32.h"

namespace vtapa {
namespace {

HANDLE* mutex_table = nullptr;
int mutex_count = 0;

[[maybe_unused]] unsigned long thread_id_callback() {
    return GetCurrentThreadId();
}

[[maybe_unused]] void locking_callback(int mode, int index, const char*, int) {
    if (index < 0 || index >= mutex_count) return;
    if (mode & CRYPTO_LOCK)
        WaitForSingleObject(mutex_table[index], INFINITE);
    else
        ReleaseMutex(mutex_table[index]);
}

void close_mutexes(int count) {
    for (int i = 0; i < count; ++i) {
        CloseHandle(mutex_table[i]);
        mutex_table[i] = nullptr;
    }
}

}  // namespace

int thread_init() {
    if (mutex_table != nullptr) return 0;  // already installed: keep the table in use
    int count = CRYPTO_num_locks();
    auto* table =
        static_cast<HANDLE*>(std::calloc(static_cast<std::size_t>(count), sizeof(HANDLE)));
    if (table == nullptr) return -1;
    mutex_table = table;
    for (int i = 0; i < count; ++i) {
        table[i] = CreateMutexA(nullptr, FALSE, nullptr);
        if (table[i] == nullptr) {
            close_mutexes(i);
            std::free(table);
            mutex_table = nullptr;
            return -1;
        }
    }
    mutex_count = count;
    CRYPTO_set_id_callback(thread_id_callback);
    CRYPTO_set_locking_callback(locking_callback);
    return 0;
}

void thread_clean() {
    if (mutex_table == nullptr) return;
    CRYPTO_set_id_callback(nullptr);
    CRYPTO_set_locking_callback(nullptr);
    close_mutexes(mutex_count);
    std::free(mutex_table);
    mutex_table = nullptr;
    mutex_count = 0;
}

void thread_free() {
    ERR_remove_state(0);
}

}  // namespace vtapa

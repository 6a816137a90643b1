// SPDX-License-Identifier: Apache-2.0
// Kernel objects over the C++ standard library's threads: mutexes (recursive for their
// owner), events and waits on either.
#include "platform/sync.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/last_error.h"

namespace {

// Kernel objects. A handle is the address of an object in the table of live objects; a
// handle that is not in the table (never made, or closed) is refused rather than used, and
// a wait keeps its object alive while another thread closes the handle.

struct KernelObject {
    virtual ~KernelObject() = default;
    std::mutex lock;
    std::condition_variable changed;
};

struct Mutex final : KernelObject {
    DWORD owner = 0;  // kernel thread id of the owner, 0 when free
    unsigned long count = 0;
};

struct Event final : KernelObject {
    bool manual_reset = false;
    bool signaled = false;
};

class ObjectTable {
  public:
    HANDLE add(std::shared_ptr<KernelObject> object) {
        HANDLE h = object.get();
        std::lock_guard<std::mutex> guard(lock_);
        objects_.emplace(h, std::move(object));
        return h;
    }
    std::shared_ptr<KernelObject> find(HANDLE h) {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = objects_.find(h);
        return it == objects_.end() ? nullptr : it->second;
    }
    bool remove(HANDLE h) {
        std::shared_ptr<KernelObject> doomed;  // destroyed after the table's lock is released
        std::lock_guard<std::mutex> guard(lock_);
        auto it = objects_.find(h);
        if (it == objects_.end()) return false;
        doomed = std::move(it->second);
        objects_.erase(it);
        return true;
    }

  private:
    std::mutex lock_;
    std::unordered_map<HANDLE, std::shared_ptr<KernelObject>> objects_;
};

ObjectTable& objects() {
    // Destroyed with the library, so unloading it leaves nothing behind; the library keeps no
    // handle in an object of static duration that could outlive it.
    static ObjectTable table;
    return table;
}

// The live object of type T that h names; null, with ERROR_INVALID_HANDLE set, when there is
// none.
template <typename T>
std::shared_ptr<T> find_object(HANDLE h) {
    auto object = std::dynamic_pointer_cast<T>(objects().find(h));
    if (!object) SetLastError(ERROR_INVALID_HANDLE);
    return object;
}

// Named objects are shared between processes on Windows; nothing here needs them. True, with
// ERROR_NOT_SUPPORTED set, for a name.
bool named(LPCSTR name) {
    if (name) SetLastError(ERROR_NOT_SUPPORTED);
    return name != nullptr;
}

// Waits on an object until ready() holds, with the lock held; false on time-out.
template <typename Ready>
bool wait_until_ready(KernelObject& object, std::unique_lock<std::mutex>& held, DWORD ms,
                      Ready ready) {
    if (ms == INFINITE) {
        object.changed.wait(held, ready);
        return true;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    return object.changed.wait_until(held, deadline, ready);
}

}  // namespace

HANDLE CreateMutexA(const void*, BOOL initial_owner, LPCSTR name) {
    if (named(name)) return nullptr;
    auto mutex = std::make_shared<Mutex>();
    if (initial_owner) {
        mutex->owner = GetCurrentThreadId();
        mutex->count = 1;
    }
    return objects().add(std::move(mutex));
}

BOOL ReleaseMutex(HANDLE handle) {
    auto mutex = find_object<Mutex>(handle);
    if (!mutex) return FALSE;
    std::unique_lock<std::mutex> held(mutex->lock);
    if (mutex->owner != GetCurrentThreadId() || mutex->count == 0) {
        SetLastError(ERROR_NOT_OWNER);
        return FALSE;
    }
    if (--mutex->count == 0) {
        mutex->owner = 0;
        held.unlock();
        // Every waiter looks again: one that timed out at this moment must not take the
        // only wake-up with it.
        mutex->changed.notify_all();
    }
    return TRUE;
}

HANDLE CreateEventA(const void*, BOOL manual_reset, BOOL initial_state, LPCSTR name) {
    if (named(name)) return nullptr;
    auto event = std::make_shared<Event>();
    event->manual_reset = manual_reset != FALSE;
    event->signaled = initial_state != FALSE;
    return objects().add(std::move(event));
}

BOOL SetEvent(HANDLE handle) {
    auto event = find_object<Event>(handle);
    if (!event) return FALSE;
    {
        std::lock_guard<std::mutex> held(event->lock);
        event->signaled = true;
    }
    // All waiters look again; of an auto-reset event only the first to look takes it.
    event->changed.notify_all();
    return TRUE;
}

BOOL ResetEvent(HANDLE handle) {
    auto event = find_object<Event>(handle);
    if (!event) return FALSE;
    std::lock_guard<std::mutex> held(event->lock);
    event->signaled = false;
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    auto object = find_object<KernelObject>(handle);
    if (!object) return WAIT_FAILED;
    if (auto* mutex = dynamic_cast<Mutex*>(object.get())) {
        DWORD self = GetCurrentThreadId();
        std::unique_lock<std::mutex> held(mutex->lock);
        bool got = wait_until_ready(*mutex, held, milliseconds,
                                    [&] { return mutex->owner == 0 || mutex->owner == self; });
        if (!got) return WAIT_TIMEOUT;
        if (mutex->count == ULONG_MAX) {
            SetLastError(ERROR_NOT_OWNER);
            return WAIT_FAILED;
        }
        mutex->owner = self;
        ++mutex->count;
        return WAIT_OBJECT_0;
    }
    auto* event = static_cast<Event*>(object.get());
    std::unique_lock<std::mutex> held(event->lock);
    if (!wait_until_ready(*event, held, milliseconds, [&] { return event->signaled; }))
        return WAIT_TIMEOUT;
    if (!event->manual_reset) event->signaled = false;
    return WAIT_OBJECT_0;
}

BOOL CloseHandle(HANDLE handle) {
    if (!objects().remove(handle)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

// Not cached: a forked child's thread has an id of its own.
DWORD GetCurrentThreadId() {
    return static_cast<DWORD>(::syscall(SYS_gettid));
}

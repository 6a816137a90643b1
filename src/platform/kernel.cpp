// Kernel objects, page memory, files and folders, modules and version information over
// pthreads, mmap and the POSIX file calls.
#include "platform/kernel.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/file_layer.h"
#include "base/number_text.h"
#include "platform/last_error.h"

namespace {

void fail_with(DWORD code) {
    SetLastError(code);
}
void fail_with_errno() {
    SetLastError(win32_error_from_errno(errno));
}

// ---------------------------------------------------------------------------------------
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

template <typename T>
std::shared_ptr<T> find_object(HANDLE h) {
    return std::dynamic_pointer_cast<T>(objects().find(h));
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
    if (name) {
        // Named objects are shared between processes on Windows; nothing here needs them.
        fail_with(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    auto mutex = std::make_shared<Mutex>();
    if (initial_owner) {
        mutex->owner = GetCurrentThreadId();
        mutex->count = 1;
    }
    return objects().add(std::move(mutex));
}

BOOL ReleaseMutex(HANDLE handle) {
    auto mutex = find_object<Mutex>(handle);
    if (!mutex) {
        fail_with(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::unique_lock<std::mutex> held(mutex->lock);
    if (mutex->owner != GetCurrentThreadId() || mutex->count == 0) {
        fail_with(ERROR_NOT_OWNER);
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
    if (name) {
        fail_with(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    auto event = std::make_shared<Event>();
    event->manual_reset = manual_reset != FALSE;
    event->signaled = initial_state != FALSE;
    return objects().add(std::move(event));
}

BOOL SetEvent(HANDLE handle) {
    auto event = find_object<Event>(handle);
    if (!event) {
        fail_with(ERROR_INVALID_HANDLE);
        return FALSE;
    }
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
    if (!event) {
        fail_with(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::lock_guard<std::mutex> held(event->lock);
    event->signaled = false;
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    auto object = objects().find(handle);
    if (!object) {
        fail_with(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    if (auto* mutex = dynamic_cast<Mutex*>(object.get())) {
        DWORD self = GetCurrentThreadId();
        std::unique_lock<std::mutex> held(mutex->lock);
        bool got = wait_until_ready(*mutex, held, milliseconds,
                                    [&] { return mutex->owner == 0 || mutex->owner == self; });
        if (!got) return WAIT_TIMEOUT;
        if (mutex->count == ULONG_MAX) {
            fail_with(ERROR_NOT_OWNER);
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
        fail_with(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

// Not cached: a forked child's thread has an id of its own.
DWORD GetCurrentThreadId() {
    return static_cast<DWORD>(::syscall(SYS_gettid));
}

void Sleep(DWORD milliseconds) {
    if (milliseconds == INFINITE) {
        for (;;) ::pause();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// ---------------------------------------------------------------------------------------
// Critical sections: a recursive mutex behind the caller's record.

void InitializeCriticalSection(CRITICAL_SECTION* section) {
    section->impl = new std::recursive_mutex;
}

void EnterCriticalSection(CRITICAL_SECTION* section) {
    static_cast<std::recursive_mutex*>(section->impl)->lock();
}

void LeaveCriticalSection(CRITICAL_SECTION* section) {
    static_cast<std::recursive_mutex*>(section->impl)->unlock();
}

void DeleteCriticalSection(CRITICAL_SECTION* section) {
    delete static_cast<std::recursive_mutex*>(section->impl);
    section->impl = nullptr;
}

// ---------------------------------------------------------------------------------------
// Files and folders.

BOOL CopyFileA(LPCSTR existing, LPCSTR target, BOOL fail_if_exists) {
    if (!existing || !target || !*existing || !*target) {
        fail_with(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Through the file layer: a source that is not a regular file (a FIFO, a device) is
    // refused at once, and the target is the old file or the whole copy, private to the user
    // like every file the library keeps.
    const vtapa::CopyResult result = vtapa::copy_file_atomic(
        existing, target, vtapa::FileMode::kOwnerOnly,
        fail_if_exists ? vtapa::Existing::kKept : vtapa::Existing::kReplaced);
    if (result == vtapa::CopyResult::kCopied) return TRUE;
    const int err = errno;
    if (result == vtapa::CopyResult::kSourceFailed && (err == EINVAL || err == ELOOP))
        fail_with(ERROR_ACCESS_DENIED);  // not a regular file, or a link
    else if (result == vtapa::CopyResult::kTargetFailed && err == EEXIST)
        fail_with(ERROR_FILE_EXISTS);
    else if (result == vtapa::CopyResult::kTargetFailed && err == ENOENT)
        fail_with(ERROR_PATH_NOT_FOUND);  // the target's folder is missing
    else
        fail_with_errno();
    return FALSE;
}

BOOL DeleteFileA(LPCSTR path) {
    if (!path || !*path) {
        fail_with(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (::unlink(path) != 0) {
        fail_with_errno();
        return FALSE;
    }
    return TRUE;
}

BOOL CreateDirectoryA(LPCSTR path, const void*) {
    if (!path || !*path) {
        fail_with(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The folders hold the user's keys: private to the user.
    if (::mkdir(path, 0700) != 0) {
        SetLastError(errno == ENOENT ? ERROR_PATH_NOT_FOUND : win32_error_from_errno(errno));
        return FALSE;
    }
    return TRUE;
}

BOOL SetCurrentDirectoryA(LPCSTR path) {
    if (!path || !*path) {
        fail_with(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (::chdir(path) != 0) {
        fail_with_errno();
        return FALSE;
    }
    return TRUE;
}

// ---------------------------------------------------------------------------------------
// Modules. Two modules are known: the library itself and the program (the null name).

namespace {

char self_module_tag;
char program_module_tag;
HMODULE const kSelfModule = &self_module_tag;
HMODULE const kProgramModule = &program_module_tag;

bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

bool names_self(std::string_view name) {
    auto sep = name.find_last_of("/\\");
    if (sep != std::string_view::npos) name.remove_prefix(sep + 1);
    return ascii_iequal(name, "vtapa.dll") || ascii_iequal(name, "vtapa") ||
           ascii_iequal(name, "libvtapa.so");
}

std::string program_file() {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    return std::string(buf, static_cast<std::size_t>(n));
}

// The file mapped at address, as the kernel names it: absolute, whatever the current folder
// was or has become since the file was loaded.
std::string mapped_file(const void* address) {
    auto maps = vtapa::RegularFile::open("/proc/self/maps");
    if (!maps) return {};
    auto at = reinterpret_cast<std::uintptr_t>(address);
    std::string pending;
    std::uint8_t chunk[8192];
    for (;;) {
        auto n = maps->read(chunk);
        if (!n || *n == 0) return {};
        pending.append(reinterpret_cast<const char*>(chunk), *n);
        std::size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            std::string_view line(pending.data(), end);
            // "start-end perms offset dev inode   path"
            auto dash = line.find('-');
            auto space = line.find(' ');
            auto slash = line.find('/');
            if (dash != std::string_view::npos && space != std::string_view::npos && dash < space) {
                const auto lo =
                    vtapa::read_number_prefix(line.substr(0, dash), vtapa::Digits::kHex);
                const auto hi = vtapa::read_number_prefix(line.substr(dash + 1, space - dash - 1),
                                                          vtapa::Digits::kHex);
                if (at >= lo.magnitude && at < hi.magnitude)
                    return slash == std::string_view::npos ? std::string()
                                                           : std::string(line.substr(slash));
            }
            pending.erase(0, end + 1);
        }
        if (pending.size() > 2 * PATH_MAX) pending.clear();  // no line is that long
    }
}

// The file this code was loaded from: libvtapa.so, or the program it is linked into.
std::string self_file() {
    auto* address = reinterpret_cast<void*>(&GetModuleFileNameA);
    Dl_info info{};
    if (::dladdr(address, &info) != 0 && info.dli_fname && info.dli_fname[0] == '/') {
        if (char* real = ::realpath(info.dli_fname, nullptr)) {
            std::string path = real;
            std::free(real);
            return path;
        }
    }
    // Loaded by a relative name, which the current folder no longer has to match.
    std::string mapped = mapped_file(address);
    return mapped.empty() ? program_file() : mapped;
}

std::string module_file(HMODULE module) {
    if (module == kSelfModule) return self_file();
    if (module == kProgramModule || module == nullptr) return program_file();
    return {};
}

}  // namespace

HMODULE LoadLibraryA(LPCSTR name) {
    if (!name || !*name) {
        fail_with(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (names_self(name)) return kSelfModule;
    fail_with(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

BOOL FreeLibrary(HMODULE module) {
    if (module != kSelfModule) {
        fail_with(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;  // the library's own module stays loaded while its code runs
}

HMODULE GetModuleHandleA(LPCSTR name) {
    if (!name) return kProgramModule;
    if (names_self(name)) return kSelfModule;
    fail_with(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

DWORD GetModuleFileNameA(HMODULE module, LPSTR file_name, DWORD size) {
    if (module != nullptr && module != kSelfModule && module != kProgramModule) {
        fail_with(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    std::string path = module_file(module);
    if (path.empty()) {
        fail_with(ERROR_FILE_NOT_FOUND);
        return 0;
    }
    if (!file_name || size == 0) {
        fail_with(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    if (path.size() >= size) {
        // As on Windows: the name is cut to fit, terminated, and the size is returned.
        std::memcpy(file_name, path.data(), size - 1);
        file_name[size - 1] = '\0';
        fail_with(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    std::memcpy(file_name, path.c_str(), path.size() + 1);
    return static_cast<DWORD>(path.size());
}

// ---------------------------------------------------------------------------------------
// Operating-system version.

BOOL GetVersionExA(OSVERSIONINFOA* info) {
    if (!info || info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOA)) {
        fail_with(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    struct utsname names {};
    if (::uname(&names) != 0) {
        fail_with_errno();
        return FALSE;
    }
    // The release reads "major.minor.patch-extra"; missing numbers are 0.
    DWORD numbers[3] = {0, 0, 0};
    std::string_view rest(names.release);
    for (int i = 0; i < 3; ++i) {
        const vtapa::NumberPrefix n = vtapa::read_number_prefix(rest, vtapa::Digits::kDecimal);
        if (n.length == 0) break;
        numbers[i] = static_cast<DWORD>(std::min<std::uint64_t>(n.magnitude, 0xFFFFFFFFu));
        rest.remove_prefix(n.length);
        if (rest.empty() || rest.front() != '.') break;
        rest.remove_prefix(1);
    }
    info->dwMajorVersion = numbers[0];
    info->dwMinorVersion = numbers[1];
    info->dwBuildNumber = numbers[2];
    info->dwPlatformId = 2;  // VER_PLATFORM_WIN32_NT
    std::snprintf(info->szCSDVersion, sizeof info->szCSDVersion, "%s", names.sysname);
    return TRUE;
}

// ---------------------------------------------------------------------------------------
// Version resources. The library's own file answers with a block of ours that holds its
// fixed file information; every other file has none.

namespace {

constexpr char kBlockTag[8] = {'V', 'T', 'A', 'P', 'A', 'V', 'E', 'R'};

struct VersionBlock {
    char tag[8];
    VS_FIXEDFILEINFO fixed;
};

bool same_file(const char* a, const std::string& b) {
    struct stat sa {
    }, sb{};
    return ::stat(a, &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// 0 when file_name is the library's own file; otherwise the error to report.
DWORD version_lookup(LPCSTR file_name) {
    if (!file_name || !*file_name) return ERROR_INVALID_PARAMETER;
    if (::access(file_name, F_OK) != 0) return win32_error_from_errno(errno);
    std::string self = self_file();
    if (self.empty() || !same_file(file_name, self)) return ERROR_RESOURCE_TYPE_NOT_FOUND;
    return ERROR_SUCCESS;
}

}  // namespace

DWORD GetFileVersionInfoSizeA(LPCSTR file_name, LPDWORD handle) {
    if (handle) *handle = 0;
    if (DWORD err = version_lookup(file_name)) {
        fail_with(err);
        return 0;
    }
    return sizeof(VersionBlock);
}

BOOL GetFileVersionInfoA(LPCSTR file_name, DWORD, DWORD size, LPVOID data) {
    if (!data) {
        fail_with(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (DWORD err = version_lookup(file_name)) {
        fail_with(err);
        return FALSE;
    }
    if (size < sizeof(VersionBlock)) {
        fail_with(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    VersionBlock block{};
    std::memcpy(block.tag, kBlockTag, sizeof kBlockTag);
    block.fixed.dwSignature = 0xFEEF04BDu;
    block.fixed.dwStrucVersion = 0x00010000u;
    block.fixed.dwFileVersionMS = 0x00010000u;  // 1.0
    block.fixed.dwFileVersionLS = 0x00000005u;  // 0.5
    block.fixed.dwProductVersionMS = 0x00010000u;
    block.fixed.dwProductVersionLS = 0x00000005u;
    block.fixed.dwFileFlagsMask = 0x3F;
    block.fixed.dwFileOS = 0x00040004u;  // VOS_NT_WINDOWS32
    block.fixed.dwFileType = 2;          // VFT_DLL
    std::memcpy(data, &block, sizeof block);
    return TRUE;
}

BOOL VerQueryValueA(const void* block, LPCSTR sub_block, LPVOID* buffer, UINT* length) {
    if (!block || !sub_block || !buffer || !length ||
        std::memcmp(block, kBlockTag, sizeof kBlockTag) != 0) {
        fail_with(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (std::string_view(sub_block) != "\\") {
        fail_with(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return FALSE;
    }
    auto* whole = static_cast<const VersionBlock*>(block);
    *buffer = const_cast<VS_FIXEDFILEINFO*>(&whole->fixed);
    *length = sizeof(VS_FIXEDFILEINFO);
    return TRUE;
}

// The program itself: sleeping, ending, and the names of its modules.
#include "internal.h"

#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

constexpr DWORD kInfinite = 0xFFFFFFFFu;

// The module handle of the executable: the start of its image, as on Windows.
HMODULE ExecutableModule() {
    static HMODULE module = [] {
        Dl_info info{};
        void* anchor = dlsym(RTLD_DEFAULT, "main");
        if (anchor != nullptr && dladdr(anchor, &info) != 0 && info.dli_fbase != nullptr) {
            return static_cast<HMODULE>(info.dli_fbase);
        }
        // No visible main: any non-null value names the executable.
        return reinterpret_cast<HMODULE>(static_cast<uintptr_t>(0x400000));
    }();
    return module;
}

// The thread that ends the process, once one has begun to.
std::atomic<bool> endClaimed{false};
std::atomic<bool> ending{false};
pthread_t endingThread;

} // namespace

namespace ntsim::win32 {

bool BeginProcessEnd() {
    if (endClaimed.exchange(true)) {
        return false;
    }
    endingThread = pthread_self();
    ending.store(true, std::memory_order_release);
    return true;
}

void FinishProcessEnd(UINT exitCode) {
    // A console call that another thread is in the middle of ends first, so
    // that the terminal belongs to the detach notifications alone.
    WaitForConsoleCalls();
    // exit() runs the libraries' detach code, as ExitProcess does on NT, and
    // flushes every stream, also one that another thread stopped in the
    // middle of a read holds locked.
    std::exit(static_cast<int>(exitCode));
}

bool ProcessEndingElsewhere() {
    return ending.load(std::memory_order_acquire) && !pthread_equal(endingThread, pthread_self());
}

void StopIfProcessEnding() {
    if (!ProcessEndingElsewhere()) {
        return;
    }
    // NT ends the other threads of a process that ends; this one waits here
    // until the process is gone.
    for (;;) {
        pause();
    }
}

} // namespace ntsim::win32

void WINAPI Sleep(DWORD dwMilliseconds) {
    ntsim::win32::StopIfProcessEnding();
    if (dwMilliseconds == kInfinite) {
        for (;;) {
            pause();
        }
    }
    timespec left{static_cast<time_t>(dwMilliseconds / 1000),
                  static_cast<long>(dwMilliseconds % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    ntsim::win32::StopIfProcessEnding();
}

void WINAPI ExitProcess(UINT uExitCode) {
    if (!ntsim::win32::BeginProcessEnd()) {
        // Another thread ends the process (or this one, from a detach
        // notification): nothing more runs here.
        ntsim::win32::StopIfProcessEnding();
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(static_cast<int>(uExitCode));
    }
    ntsim::win32::FinishProcessEnd(uExitCode);
}

HMODULE WINAPI GetModuleHandleA(LPCSTR lpModuleName) {
    if (lpModuleName == nullptr) {
        return ExecutableModule();
    }
    void* library = dlopen(lpModuleName, RTLD_LAZY | RTLD_NOLOAD);
    if (library == nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    Dl_info info{};
    void* anchor = dlsym(library, "_init");
    dlclose(library);
    if (anchor == nullptr || dladdr(anchor, &info) == 0 || info.dli_fbase == nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    return static_cast<HMODULE>(info.dli_fbase);
}

DWORD WINAPI GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize) {
    char path[4096];
    size_t length = 0;
    if (hModule == nullptr || hModule == ExecutableModule()) {
        ssize_t got = readlink("/proc/self/exe", path, sizeof(path) - 1);
        if (got < 0) {
            SetLastError(ERROR_GEN_FAILURE);
            return 0;
        }
        length = static_cast<size_t>(got);
    } else {
        // A module handle is the start of a loaded image.
        Dl_info info{};
        if (dladdr(hModule, &info) == 0 || info.dli_fbase != hModule || info.dli_fname == nullptr) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return 0;
        }
        length = std::strlen(info.dli_fname);
        if (length >= sizeof(path)) {
            length = sizeof(path) - 1;
        }
        std::memcpy(path, info.dli_fname, length);
    }
    if (lpFilename == nullptr || nSize == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    if (length >= nSize) {
        // Truncated, still terminated; the result is the buffer's size.
        std::memcpy(lpFilename, path, nSize - 1);
        lpFilename[nSize - 1] = '\0';
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return nSize;
    }
    std::memcpy(lpFilename, path, length);
    lpFilename[length] = '\0';
    return static_cast<DWORD>(length);
}

BOOL WINAPI DisableThreadLibraryCalls(HMODULE /*hLibModule*/) {
    // Thread notifications are never sent to the libraries of this machine.
    return TRUE;
}

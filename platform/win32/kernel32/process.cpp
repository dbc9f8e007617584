// The program itself: sleeping, ending, and the names of its modules.
#include <windows.h>

#include <dlfcn.h>
#include <unistd.h>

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

} // namespace

void WINAPI Sleep(DWORD dwMilliseconds) {
    if (dwMilliseconds == kInfinite) {
        for (;;) {
            pause();
        }
    }
    timespec left{static_cast<time_t>(dwMilliseconds / 1000),
                  static_cast<long>(dwMilliseconds % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

void WINAPI ExitProcess(UINT uExitCode) {
    // exit() runs the libraries' detach code, as ExitProcess does on NT.
    std::fflush(nullptr);
    std::exit(static_cast<int>(uExitCode));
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

// The port HAL's log: every claim, release, refusal and error-log entry as
// one line of %SystemRoot%\zellmark-hal.log ("HH:MM:SS.uuuuuu  text"), and
// what goes wrong also in Wine's log, where Wine puts its own errors: the
// standard error of the Wine process, through ntdll's debug output, as
// "0024:err:hal:text".
#include "porthal.h"

namespace porthal {

namespace {

CRITICAL_SECTION guard;
bool guardReady = false;
HANDLE logFile = nullptr;

using DebugOutput = int(__cdecl*)(const char*);
DebugOutput wineDebugOutput = nullptr;

void EnsureGuard() {
    // The DLL's attach notification sets it up; this covers a call that
    // comes before (none should).
    if (!guardReady) {
        InitializeCriticalSection(&guard);
        guardReady = true;
    }
}

void AppendToFile(const Text& line) {
    if (logFile == nullptr) {
        logFile = halbase::OpenAppend("zellmark-hal.log");
    }
    if (logFile != INVALID_HANDLE_VALUE) {
        DWORD written = 0;
        WriteFile(logFile, line.c_str(), static_cast<DWORD>(line.size()), &written, nullptr);
    }
}

} // namespace

void SetUpLog() {
    EnsureGuard();
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    if (ntdll != nullptr) {
        wineDebugOutput = reinterpret_cast<DebugOutput>(
            reinterpret_cast<void*>(GetProcAddress(ntdll, "__wine_dbg_output")));
    }
}

void Log(const char* text) {
    EnsureGuard();
    EnterCriticalSection(&guard);
    Text line;
    halbase::AppendTime(line);
    line.Append("  ");
    line.Append(text);
    line.AppendChar('\n');
    AppendToFile(line);
    LeaveCriticalSection(&guard);
}

void Complain(const char* text) {
    Log(text);
    Text line;
    line.AppendHex(GetCurrentThreadId(), 4);
    line.Append(":err:hal:");
    line.Append(text);
    line.AppendChar('\n');
    if (wineDebugOutput != nullptr) {
        wineDebugOutput(line.c_str());
    } else {
        OutputDebugStringA(line.c_str());
    }
}

void AppendImageName(Text& text, const UCHAR* image) {
    char path[MAX_PATH];
    const DWORD length =
        image == nullptr ? 0
                         : GetModuleFileNameA(reinterpret_cast<HMODULE>(const_cast<UCHAR*>(image)),
                                              path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
        text.Append("an unknown driver");
        return;
    }
    DWORD start = length;
    while (start > 0 && path[start - 1] != '\\' && path[start - 1] != '/') {
        --start;
    }
    text.Append(path + start);
}

} // namespace porthal

// The ports that the Linux host holds, from its /proc/ioports, read through
// Wine's drive Z: (the host's /). Each line is "first-last : holder", both
// in hexadecimal, indented by its depth:
//
//   0000-0cf7 : PCI Bus 0000:00
//     03f8-03ff : serial
//
// A "PCI Bus" line is a bus's window, which holds nothing itself; every
// other line is a range that a driver of the host, or the host's own set-up,
// holds.
//
// The kernel shows the addresses only to a reader with CAP_SYS_ADMIN; to
// others every line reads 0000-0000. zellmark-wine, which may run Wine as an
// ordinary user, reads the list while it still may and leaves a copy in
// %SystemRoot%\zellmark-host-ports.txt, which is read when the live list
// hides its addresses.
#include "porthal.h"

namespace porthal {

namespace {

constexpr DWORD kMaxList = 64 * 1024;

// The whole file, zero-terminated, in `buffer`; false when it cannot be read.
bool ReadWholeFile(const char* path, char* buffer, DWORD size) {
    HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    // A file of /proc has no size: read until nothing more comes.
    DWORD total = 0;
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file, buffer + total, size - 1 - total, &got, nullptr) || got == 0) {
            break;
        }
        total += got;
        if (total == size - 1) {
            break;
        }
    }
    CloseHandle(file);
    buffer[total] = '\0';
    return true;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// A hexadecimal number at `*at`, which moves past it; false without digits.
bool ReadHex(const char** at, ULONG* value) {
    const char* c = *at;
    ULONG number = 0;
    int digits = 0;
    for (; HexDigit(*c) >= 0 && digits < 9; ++c, ++digits) {
        number = number << 4 | static_cast<ULONG>(HexDigit(*c));
    }
    *at = c;
    *value = number;
    return digits > 0 && digits <= 8;
}

bool StartsWith(const char* text, const char* prefix) {
    for (; *prefix != '\0'; ++text, ++prefix) {
        if (*text != *prefix) {
            return false;
        }
    }
    return true;
}

struct Scan {
    int lines = 0;
    bool anyAddress = false;
    bool found = false;
};

// Looks through the list for a holder that meets [first, last].
Scan ScanList(const char* list, ULONG first, ULONG last, HostHolder* holder) {
    Scan scan;
    for (const char* line = list; *line != '\0';) {
        const char* end = line;
        while (*end != '\0' && *end != '\n') {
            ++end;
        }
        const char* at = line;
        while (at < end && *at == ' ') {
            ++at;
        }
        ULONG start = 0, stop = 0;
        if (ReadHex(&at, &start) && *at == '-' && (++at, ReadHex(&at, &stop)) &&
            StartsWith(at, " : ")) {
            at += 3;
            ++scan.lines;
            scan.anyAddress = scan.anyAddress || start != 0 || stop != 0;
            if (!scan.found && !StartsWith(at, "PCI Bus ") && start <= stop && start <= last &&
                first <= stop) {
                scan.found = true;
                holder->first = start;
                holder->last = stop;
                int length = 0;
                for (; at + length < end && length + 1 < static_cast<int>(sizeof holder->name);
                     ++length) {
                    holder->name[length] = at[length];
                }
                holder->name[length] = '\0';
            }
        }
        line = *end == '\0' ? end : end + 1;
    }
    return scan;
}

} // namespace

bool FindHostHolder(ULONG first, ULONG last, HostHolder* holder, HostView* view) {
    char* list = static_cast<char*>(HeapAlloc(GetProcessHeap(), 0, kMaxList));
    if (list == nullptr) {
        *view = HostView::Unreadable;
        return false;
    }
    bool found = false;
    *view = HostView::Unreadable;
    if (ReadWholeFile("Z:\\proc\\ioports", list, kMaxList)) {
        Scan live = ScanList(list, first, last, holder);
        // The addresses of the live list are hidden from this user: the copy
        // that the launcher made counts instead.
        if (live.lines > 0 && !live.anyAddress) {
            char path[MAX_PATH + 32];
            const UINT length = GetWindowsDirectoryA(path, MAX_PATH);
            const char name[] = "\\zellmark-host-ports.txt";
            bool copyRead = false;
            if (length != 0 && length < MAX_PATH) {
                for (UINT i = 0; i < sizeof name; ++i) {
                    path[length + i] = name[i];
                }
                copyRead = ReadWholeFile(path, list, kMaxList);
            }
            live = copyRead ? ScanList(list, first, last, holder) : Scan{};
            *view = copyRead && live.anyAddress ? HostView::Read : HostView::Hidden;
        } else {
            *view = HostView::Read;
        }
        found = *view == HostView::Read && live.found;
    }
    HeapFree(GetProcessHeap(), 0, list);
    return found;
}

} // namespace porthal

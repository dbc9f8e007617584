// Error-log entries under the port HAL. Wine's IoAllocateErrorLogEntry
// gives no entry, so a driver's start-up failures would leave no trace; the
// driver's imports of the two routines lead here (hal.cpp). An entry is a
// zeroed block of the size asked for; when the driver hands it over, it is
// logged as bytes, with its event code, final status and the text that the
// driver's message table has for the code (the driver's name as %1, the
// entry's strings from %2 on, as the event viewer fills them), and the
// text also goes to Wine's log.
#include "porthal.h"

namespace porthal {

namespace {

// The fixed part of an IO_ERROR_LOG_PACKET on x86, and where its fields lie.
constexpr ULONG kPacketSize = 48;
constexpr ULONG kMaximumEntry = 152; // ERROR_LOG_MAXIMUM_SIZE on x86
constexpr ULONG kNumberOfStrings = 4;
constexpr ULONG kStringOffset = 6;
constexpr ULONG kErrorCode = 12;
constexpr ULONG kFinalStatus = 20;
constexpr int kMaxStrings = 4;

constexpr ULONG kMagic = 0x474F4C5A; // "ZLOG"

// What the HAL keeps in front of each entry it gives out.
struct EntryHeader {
    ULONG magic;
    ULONG size;
    const UCHAR* image;
    ULONG reserved;
};

USHORT Word(const UCHAR* at) {
    return static_cast<USHORT>(at[0] | at[1] << 8);
}

// The driver's name for %1: its file name without the extension.
void DriverName(const UCHAR* image, WCHAR* name, int capacity) {
    Text file;
    AppendImageName(file, image);
    int length = 0;
    for (const char* c = file.c_str(); *c != '\0' && *c != '.' && length + 1 < capacity; ++c) {
        name[length++] = static_cast<WCHAR>(static_cast<UCHAR>(*c));
    }
    name[length] = L'\0';
}

// The text of `code` in the image's message table, with the entry's strings
// inserted, as 8-bit text without its line end.
void AppendMessage(Text& line, const UCHAR* image, ULONG code, const UCHAR* packet, ULONG size) {
    WCHAR driver[64];
    DriverName(image, driver, 64);
    // Up to kMaxStrings zero-terminated UTF-16 strings from StringOffset,
    // copied so that a string that runs past the entry ends at its end.
    WCHAR strings[kMaxStrings][128];
    DWORD_PTR arguments[kMaxStrings + 1] = {reinterpret_cast<DWORD_PTR>(driver)};
    const ULONG count = Word(packet + kNumberOfStrings);
    ULONG at = Word(packet + kStringOffset);
    for (int i = 0; i < kMaxStrings; ++i) {
        int length = 0;
        if (static_cast<ULONG>(i) < count) {
            for (; at + 1 < size && Word(packet + at) != 0 && length + 1 < 128; at += 2) {
                strings[i][length++] = static_cast<WCHAR>(Word(packet + at));
            }
            at += 2;
        }
        strings[i][length] = L'\0';
        arguments[i + 1] = reinterpret_cast<DWORD_PTR>(strings[i]);
    }
    WCHAR text[512];
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, const_cast<UCHAR*>(image),
        code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), text, sizeof text / sizeof text[0],
        reinterpret_cast<va_list*>(arguments));
    if (length == 0) {
        line.Append("(no text for the event in the driver's message table)");
        return;
    }
    char narrow[512];
    const int bytes = WideCharToMultiByte(CP_ACP, 0, text, static_cast<int>(length), narrow,
                                          sizeof narrow - 1, nullptr, nullptr);
    int end = bytes > 0 ? bytes : 0;
    while (end > 0 && (narrow[end - 1] == '\r' || narrow[end - 1] == '\n')) {
        --end;
    }
    narrow[end] = '\0';
    line.Append(narrow);
}

} // namespace

void* WINAPI AllocateErrorLogEntry(void* ioObject, UCHAR entrySize) {
    if (ioObject == nullptr || entrySize < kPacketSize || entrySize > kMaximumEntry) {
        return nullptr;
    }
    auto* header = static_cast<EntryHeader*>(
        HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(EntryHeader) + entrySize));
    if (header == nullptr) {
        return nullptr;
    }
    header->magic = kMagic;
    header->size = entrySize;
    header->image = halbase::ImageOf(__builtin_return_address(0));
    return header + 1;
}

void WINAPI WriteErrorLogEntry(void* entry) {
    if (entry == nullptr) {
        return;
    }
    EntryHeader* header = static_cast<EntryHeader*>(entry) - 1;
    if (header->magic != kMagic) {
        Complain("an error-log entry that this HAL did not give out is dropped");
        return;
    }
    const UCHAR* packet = static_cast<const UCHAR*>(entry);
    const ULONG code = halbase::Dword(packet + kErrorCode);

    // "event 0xC1060191, status 0xC0000182, 68 bytes: 00 00 ..."
    Text bytes;
    bytes.Append("event 0x");
    bytes.AppendHex(code, 8);
    bytes.Append(", status 0x");
    bytes.AppendHex(halbase::Dword(packet + kFinalStatus), 8);
    bytes.Append(", ");
    bytes.AppendDecimal(header->size);
    bytes.Append(" bytes:");
    for (ULONG i = 0; i < header->size; ++i) {
        bytes.AppendChar(' ');
        bytes.AppendHex(packet[i], 2);
    }
    Log(bytes.c_str());

    Text message;
    AppendImageName(message, header->image);
    message.Append(": event 0x");
    message.AppendHex(code, 8);
    message.Append(": ");
    AppendMessage(message, header->image, code, packet, header->size);
    Complain(message.c_str());

    header->magic = 0;
    HeapFree(GetProcessHeap(), 0, header);
}

} // namespace porthal

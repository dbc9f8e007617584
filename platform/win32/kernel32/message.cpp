// The system's message texts for the Win32 error codes that occur on this
// machine, and FormatMessageA to fetch them. Each text ends in CR LF.
#include <windows.h>

#include <cstring>

#include "ntsim/errors.h"

namespace {

// Turns an error code, or a string the caller hands over, into text in the caller's buffer. The
// table below is constant and searched by code; FormatMessageA picks the source, checks that the
// text fits and copies it with its terminator. A failure writes nothing to the buffer, sets the
// last error and returns 0. No state changes here except the calling thread's last error, so calls
// need no order or lock.
struct SystemMessage {
    DWORD code;
    const char* text;
};

// A new message needs only a new row. The lookup doesn't depend on the ascending order, but a code
// must stay unique, since a second row with the same code would never be reached.
constexpr SystemMessage kSystemMessages[] = {
    {0, "The operation succeeded.\r\n"},
    {1, "The function is not valid for this object.\r\n"},
    {2, "No file of that name could be found.\r\n"},
    {3, "No path of that name could be found.\r\n"},
    {5, "Access was refused.\r\n"},
    {6, "The handle is not valid.\r\n"},
    {8, "There is not enough memory to carry out this command.\r\n"},
    {11, "The program has an invalid format.\r\n"},
    {12, "The access code is not valid.\r\n"},
    {13, "The data are not valid.\r\n"},
    {14, "There is not enough memory to complete this operation.\r\n"},
    {31, "A device attached to the system does not work.\r\n"},
    {32, "The file cannot be used: another process has it in use.\r\n"},
    {50, "This request is not supported.\r\n"},
    {87, "A parameter is not valid.\r\n"},
    {112, "There is not enough space on the disk.\r\n"},
    {121, "The time allowed for the answer has run out.\r\n"},
    {122, "The data area given to the call is too small.\r\n"},
    {123, "The syntax of the file name, folder name or volume label is not valid.\r\n"},
    {126, "The module named could not be found.\r\n"},
    {161, "The path named is not valid.\r\n"},
    {183, "An object of that name exists already.\r\n"},
    {193, "The file is not a valid program image.\r\n"},
    {234, "There is more data than fits the buffer.\r\n"},
    {259, "There are no more items.\r\n"},
    {317, "No text exists for the message number in the message file.\r\n"},
    {487, "An address that is not valid was used.\r\n"},
    {998, "Memory could not be accessed as the call asked.\r\n"},
    {1009, "The configuration registry database is damaged.\r\n"},
    {1010, "The configuration registry key is not valid.\r\n"},
    {1011, "The configuration registry key could not be opened.\r\n"},
    {1012, "The configuration registry key could not be read.\r\n"},
    {1013, "The configuration registry key could not be written.\r\n"},
    {1016, "An I/O operation of the registry failed and could not be recovered.\r\n"},
    {1018, "The registry key has been marked for deletion; nothing can be done with it.\r\n"},
    {1052, "This control request is not valid for the service.\r\n"},
    {1053, "The service did not answer the start or control request in time.\r\n"},
    {1056, "The service is running already.\r\n"},
    {1057, "The account name is not valid or does not exist.\r\n"},
    {1058, "The service cannot be started: it is disabled, or no enabled device belongs "
           "to it.\r\n"},
    {1060, "No service of that name is installed.\r\n"},
    {1061, "The service cannot take control messages now.\r\n"},
    {1062, "The service is not running.\r\n"},
    {1065, "The database named does not exist.\r\n"},
    {1071, "The service database lock is not valid.\r\n"},
    {1072, "The service is marked for deletion.\r\n"},
    {1073, "A service of that name exists already.\r\n"},
    {1078, "That name is already in use as a service name or display name.\r\n"},
    {1167, "The device is not connected.\r\n"},
    {1332, "No mapping between account names and security IDs was done.\r\n"},
    {1450, "There are not enough system resources to complete the service asked for.\r\n"},
    {1722, "The RPC server cannot be reached.\r\n"},
    {1816, "There is not enough quota to carry out this command.\r\n"},
};

// Scans from the top and stops at the first match. The result points to a string literal, so it
// stays valid for the life of the library and must not be freed. Code 0 has a row and yields a
// text; code 4 has none and yields null.
const char* SystemMessageText(DWORD code) {
    for (const auto& message : kSystemMessages) {
        if (message.code == code) {
            return message.text;
        }
    }
    return nullptr;
}

} // namespace

DWORD WINAPI FormatMessageA(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId,
                            DWORD /*dwLanguageId*/, LPSTR lpBuffer, DWORD nSize,
                            void* /*Arguments*/) {
    // The machine has no heap for the caller to free: buffers come from the caller.
    if ((dwFlags & FORMAT_MESSAGE_ALLOCATE_BUFFER) || lpBuffer == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const char* text = nullptr;
    // The caller's string wins when both source flags are set, and dwMessageId is then ignored.
    if (dwFlags & FORMAT_MESSAGE_FROM_STRING) {
        text = static_cast<const char*>(lpSource);
    } else if (dwFlags & FORMAT_MESSAGE_FROM_SYSTEM) {
        text = SystemMessageText(dwMessageId);
        if (text == nullptr) {
            SetLastError(ntsim::kErrorMessageNotFound);
            return 0;
        }
    }
    // Null here means that neither source flag was set, or that the caller's string was asked for
    // with a null lpSource. An unknown system code has already returned above with its own error.
    if (text == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    size_t length = std::strlen(text);
    // nSize counts the terminator, the result doesn't. The text for code 5 has 21 characters with
    // its CR LF: nSize 22 succeeds and returns 21, while nSize 21 fails rather than cutting the
    // text short.
    if (length + 1 > nSize) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(lpBuffer, text, length + 1);
    // Success leaves the last error as it was. An empty caller's string also gives 0 here, so 0
    // alone doesn't prove a failure.
    return static_cast<DWORD>(length);
}

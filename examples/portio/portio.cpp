/*
 * portio: reads or writes one port of the Zellmark driver's range, or shows
 * the driver's version, through zelpax alone.
 *
 *   portio version
 *   portio read PORT byte|word|dword
 *   portio write PORT VALUE byte|word|dword
 *
 * PORT and VALUE are decimal, or hexadecimal with a 0x prefix. Exit code 0 on
 * success, 1 when a zelpax call fails (its Win32 error and text are shown),
 * 2 for a bad command line.
 */
#include <windows.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <zellmark/console.h>
#include <zelpax.h>

namespace {

// One line of output: room for a message of the system and a port.
constexpr size_t kLineSize = 512;

void Print(const char* text) {
    const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD written = 0;
    WriteFile(output, text, static_cast<DWORD>(strlen(text)), &written, nullptr);
}

// The system's message for `code`, without the line end and blanks after it.
void ErrorText(DWORD code, char* buffer, DWORD size) {
    DWORD length =
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                       MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), buffer, size, nullptr);
    if (length >= size) {
        length = 0;
    }
    while (length > 0 && static_cast<unsigned char>(buffer[length - 1]) <= ' ') {
        --length;
    }
    buffer[length] = '\0';
}

int Fail(const char* operation, DWORD code) {
    char message[256];
    ErrorText(code, message, sizeof message);
    char line[kLineSize];
    ZellmarkFormatText(line, sizeof line, "portio: %s failed: error %lu: %s\r\n", operation,
                       static_cast<unsigned long>(code), message);
    Print(line);
    return 1;
}

int Usage() {
    Print("usage: portio version\r\n"
          "       portio read PORT byte|word|dword\r\n"
          "       portio write PORT VALUE byte|word|dword\r\n");
    return 2;
}

// A whole 32-bit number, decimal or 0x-hexadecimal; no sign, no trailing text.
bool ParseNumber(const char* text, DWORD* value) {
    if (text[0] < '0' || text[0] > '9') {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    const unsigned long parsed = strtoul(text, &end, 0);
    // unsigned long has 32 bits on Windows and may have 64 elsewhere.
    if (errno != 0 || *end != '\0' || parsed > 0xFFFFFFFFul) {
        return false;
    }
    *value = static_cast<DWORD>(parsed);
    return true;
}

// 1, 2 or 4 for "byte", "word" or "dword"; 0 otherwise.
DWORD ParseWidth(const char* text) {
    if (strcmp(text, "byte") == 0) {
        return 1;
    }
    if (strcmp(text, "word") == 0) {
        return 2;
    }
    if (strcmp(text, "dword") == 0) {
        return 4;
    }
    return 0;
}

DWORD Read(HANDLE device, DWORD port, DWORD width, DWORD* value) {
    if (width == 1) {
        BYTE byte = 0;
        const DWORD result = ReadByte(device, port, &byte);
        *value = byte;
        return result;
    }
    if (width == 2) {
        WORD word = 0;
        const DWORD result = ReadWord(device, port, &word);
        *value = word;
        return result;
    }
    return ReadDWord(device, port, value);
}

DWORD Write(HANDLE device, DWORD port, DWORD width, DWORD value) {
    if (width == 1) {
        return WriteByte(device, port, static_cast<BYTE>(value));
    }
    if (width == 2) {
        return WriteWord(device, port, static_cast<WORD>(value));
    }
    return WriteDWord(device, port, value);
}

} // namespace

int main(int argc, char** argv) {
    enum class Command { Version, Read, Write } command;
    DWORD port = 0;
    DWORD value = 0;
    DWORD width = 0;
    if (argc == 2 && strcmp(argv[1], "version") == 0) {
        command = Command::Version;
    } else if (argc == 4 && strcmp(argv[1], "read") == 0 && ParseNumber(argv[2], &port) &&
               (width = ParseWidth(argv[3])) != 0) {
        command = Command::Read;
    } else if (argc == 5 && strcmp(argv[1], "write") == 0 && ParseNumber(argv[2], &port) &&
               ParseNumber(argv[3], &value) && (width = ParseWidth(argv[4])) != 0) {
        if (width < 4 && value >> (8 * width) != 0) {
            char line[kLineSize];
            ZellmarkFormatText(line, sizeof line,
                               "portio: the value 0x%lX does not fit into a %s\r\n",
                               static_cast<unsigned long>(value), argv[4]);
            Print(line);
            return 2;
        }
        command = Command::Write;
    } else {
        return Usage();
    }

    HANDLE device = INVALID_HANDLE_VALUE;
    DWORD result = OpenZellmark(&device);
    if (result != 0) {
        return Fail("OpenZellmark", result);
    }

    int exitCode = 0;
    char line[kLineSize];
    switch (command) {
        case Command::Version: {
            DWORD version = 0;
            result = GetZellmarkVersion(device, &version);
            if (result != 0) {
                exitCode = Fail("GetZellmarkVersion", result);
            } else {
                ZellmarkFormatText(line, sizeof line, "Zellmark driver version %lu\r\n",
                                   static_cast<unsigned long>(version));
                Print(line);
            }
            break;
        }
        case Command::Read:
            result = Read(device, port, width, &value);
            if (result != 0) {
                exitCode = Fail("read", result);
            } else {
                ZellmarkFormatText(line, sizeof line, "0x%lX: 0x%lX\r\n",
                                   static_cast<unsigned long>(port),
                                   static_cast<unsigned long>(value));
                Print(line);
            }
            break;
        case Command::Write:
            result = Write(device, port, width, value);
            if (result != 0) {
                exitCode = Fail("write", result);
            } else {
                ZellmarkFormatText(line, sizeof line, "0x%lX <- 0x%lX\r\n",
                                   static_cast<unsigned long>(port),
                                   static_cast<unsigned long>(value));
                Print(line);
            }
            break;
    }

    CloseZellmark(device);
    return exitCode;
}

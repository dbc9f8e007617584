/*
 * Formatted console output of the system's user-mode programs and libraries.
 * Console lines end in CR LF: on Windows the C runtime's text mode writes the
 * CR of every "\n"; the host's C runtime does not, so there we write it.
 * Output is flushed at once, so that a prompt shows before the next read and
 * nothing is lost when the process is ended from outside.
 */
#ifndef ZELLMARK_CONSOLE_H
#define ZELLMARK_CONSOLE_H

#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>

inline void ZellmarkConsoleVPrintf(const char* format, va_list args) {
#if defined(_WIN32)
    vfprintf(stdout, format, args);
#else
    char line[512];
    vsnprintf(line, sizeof line, format, args);
    for (const char* c = line; *c != '\0'; ++c) {
        if (*c == '\n') {
            fputc('\r', stdout);
        }
        fputc(*c, stdout);
    }
#endif
    fflush(stdout);
}

inline void ZellmarkConsolePrintf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    ZellmarkConsoleVPrintf(format, args);
    va_end(args);
}

/*
 * Formats into `buffer` of `size` bytes (size > 0); a longer text is cut to
 * what fits, and the buffer always ends with a zero. On Windows this is the
 * system C runtime's _vsnprintf, which NT 4 has, with the end made safe.
 */
inline void ZellmarkFormatText(char* buffer, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
#if defined(_WIN32)
    _vsnprintf(buffer, size, format, args);
    buffer[size - 1] = '\0';
#else
    vsnprintf(buffer, size, format, args);
#endif
    va_end(args);
}

#endif

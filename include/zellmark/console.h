/*
 * Formatted console output of the system's user-mode programs and libraries.
 * Console lines end in CR LF: on Windows the C runtime's text mode writes the
 * CR of every "\n"; the host's C runtime does not, so there we write it.
 * Output is flushed at once, so that a prompt shows before the next read and
 * nothing is lost when the process is ended from outside.
 */
#ifndef ZELLMARK_CONSOLE_H
#define ZELLMARK_CONSOLE_H

#include <cstdarg>
#include <cstdio>

inline void ZellmarkConsoleVPrintf(const char* format, va_list args) {
#if defined(_WIN32)
    std::vfprintf(stdout, format, args);
#else
    char line[512];
    std::vsnprintf(line, sizeof line, format, args);
    for (const char* c = line; *c != '\0'; ++c) {
        if (*c == '\n') {
            std::fputc('\r', stdout);
        }
        std::fputc(*c, stdout);
    }
#endif
    std::fflush(stdout);
}

#endif

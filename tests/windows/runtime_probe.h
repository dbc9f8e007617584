// What the two translation units of runtime_probe share: the record of the
// static constructors in the order they ran, and of the destructors; and
// the output line that it and runtime_probe_library print.
#pragma once

#include <windows.h>

#include <string.h>

// Writes `line` and a line end to standard output at once.
inline void Announce(const char* line) {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD written = 0;
    WriteFile(out, line, static_cast<DWORD>(strlen(line)), &written, nullptr);
    WriteFile(out, "\r\n", 2, &written, nullptr);
}

// Notes that the constructor `name` ran; main prints the notes in order.
void NoteConstructed(const char* name);
// Prints that the destructor `name` runs, when main showed the constructors.
void NoteDestructed(const char* name);

// A static object whose constructor notes that it ran.
struct Announced {
    explicit Announced(const char* name) { NoteConstructed(name); }
};

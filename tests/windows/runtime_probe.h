// What the two translation units of runtime_probe share: the record of the
// static constructors in the order they ran, and of the destructors.
#pragma once

// Notes that the constructor `name` ran; main prints the notes in order.
void NoteConstructed(const char* name);
// Prints that the destructor `name` runs, when main showed the constructors.
void NoteDestructed(const char* name);

// A static object whose constructor notes that it ran.
struct Announced {
    explicit Announced(const char* name) { NoteConstructed(name); }
};

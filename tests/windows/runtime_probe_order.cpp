// The second translation unit of runtime_probe: static constructors and
// destructors of its own, linked after those of runtime_probe.cpp.
#include "runtime_probe.h"

namespace {

Announced first("second unit: object 1");
Announced second("second unit: object 2");

__attribute__((constructor(150))) void AtPriority150() {
    NoteConstructed("second unit: constructor 150");
}

__attribute__((destructor(150))) void EndAtPriority150() {
    NoteDestructed("second unit: destructor 150");
}

__attribute__((destructor)) void EndAtDefaultPriority() {
    NoteDestructed("second unit: destructor");
}

} // namespace

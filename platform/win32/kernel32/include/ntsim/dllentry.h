// What the entry-point code of a host library (platform/win32/dllentry)
// tells kernel32 about the library's notifications.
#pragma once

namespace ntsim::win32 {

// The detach notification of a library runs (dllentry): the process is
// ending or the library is being unloaded, and no console control handler
// (Ctrl+C) starts meanwhile.
void NoteLibraryDetach(bool running);

} // namespace ntsim::win32

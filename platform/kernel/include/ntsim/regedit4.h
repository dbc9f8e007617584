// The registry's REGEDIT4 text form, in which the machine process keeps its
// hive in a file and `ntsim reg` shows it: a "REGEDIT4" line, then per key a
// line [HKEY_LOCAL_MACHINE\...] and its values, "name"=data. CR LF ends the
// lines that are written; LF alone is read too.
#pragma once

#include <string>
#include <vector>

#include "ntsim/registry.h"

namespace ntsim {

// The text of the whole hive.
std::string ExportRegedit4(const Registry& registry);
// Merges REGEDIT4 text into the hive as `writer`. Returns false, and
// changes nothing, when the text is malformed or a change is refused or
// cannot be kept; `error` then says where and `result` (if given) is the
// Win32 error (ERROR_INVALID_DATA for malformed text).
// Merges what can be read of a damaged REGEDIT4 text (the machine's own
// file after a crash or an edit) as the system: a line that cannot be read
// is left out (a key line with its values), so is a change beyond the
// registry's bounds, and the rest is kept. Returns what was left out, one
// "line N: why" each.
std::vector<std::string> SalvageRegedit4(Registry& registry, const std::string& text);
bool ImportRegedit4(Registry& registry, const std::string& text, std::string* error,
                    RegistryWriter writer = RegistryWriter::System, uint32_t* result = nullptr);

} // namespace ntsim

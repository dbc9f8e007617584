// The registry's REGEDIT4 text form, in which the machine process keeps its
// hive in a file and `ntsim reg` shows it: a "REGEDIT4" line, then per key a
// line [HKEY_LOCAL_MACHINE\...] and its values, "name"=data. CR LF ends the
// lines that are written; LF alone is read too.
#pragma once

#include <string>

#include "ntsim/registry.h"

namespace ntsim {

// The text of the whole hive.
std::string ExportRegedit4(const Registry& registry);
// Merges REGEDIT4 text into the hive. Returns false, and changes nothing,
// when the text is malformed; `error` then says where.
bool ImportRegedit4(Registry& registry, const std::string& text, std::string* error);

} // namespace ntsim

// Full registry paths "\Registry\Machine\..." as the hive and its text
// form take them apart; names compare as ntsim/platform.h compares them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ntsim/platform.h"
#include "ntsim/text.h"
#include "ntsim/registry.h"

namespace ntsim::registry_names {

// How deep keys go, as on NT: 512 levels below a root ("\Registry\Machine"
// or "\Registry\User"), whose own path has two names.
constexpr size_t kMaxKeyLevels = kRegistryMaxKeyDepth;
inline bool TooDeep(const std::vector<std::string>& names) {
    return names.size() > kMaxKeyLevels + 2;
}

// Splits "\A\B\C" into its names; false for a path that is not absolute or
// has an empty name in it. One trailing backslash is tolerated.
inline bool SplitPath(const std::string& path, std::vector<std::string>* names) {
    std::string_view inner(path);
    if (inner.size() > 1 && inner.back() == '\\' && inner[inner.size() - 2] != '\\') {
        inner.remove_suffix(1);
    }
    if (inner.empty() || inner[0] != '\\' || inner.find("\\\\") != std::string_view::npos) {
        return false;
    }
    *names = ntsim::SplitPath(inner);
    return true;
}

} // namespace ntsim::registry_names

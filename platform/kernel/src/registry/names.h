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

// A full path "\A\B\C" without its one tolerated trailing backslash;
// false for a path that is not absolute or has an empty name in it.
inline bool CheckPath(std::string_view path, std::string_view* checked) {
    if (path.size() > 1 && path.back() == '\\' && path[path.size() - 2] != '\\') {
        path.remove_suffix(1);
    }
    if (path.empty() || path[0] != '\\' || path.find("\\\\") != std::string_view::npos) {
        return false;
    }
    *checked = path;
    return true;
}

// Splits a full path, checked as above, into its names.
inline bool SplitPath(const std::string& path, std::vector<std::string>* names) {
    std::string_view inner;
    if (!CheckPath(path, &inner)) {
        return false;
    }
    *names = ntsim::SplitPath(inner);
    return true;
}

// The number of names of a full path; false when it is no such path.
inline bool CountNames(std::string_view path, size_t* count) {
    std::string_view checked;
    if (!CheckPath(path, &checked)) {
        return false;
    }
    *count = 0;
    for (size_t i = 1; i < checked.size(); ++i) {
        if (checked[i] != '\\' && checked[i - 1] == '\\') {
            ++*count;
        }
    }
    return true;
}

} // namespace ntsim::registry_names

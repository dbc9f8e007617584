// Names of the registry as the hive and its text form compare them: without
// letter case (ASCII only, as the hive's names are 8-bit), and full paths
// "\Registry\Machine\..." split into their names.
#pragma once

#include <string>
#include <vector>

namespace ntsim::registry_names {

inline char Fold(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

inline bool SameName(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (Fold(a[i]) != Fold(b[i])) {
            return false;
        }
    }
    return true;
}

inline bool StartsWithFolded(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && SameName(text.substr(0, prefix.size()), prefix);
}

// Splits "\A\B\C" into its names; false for a path that is not absolute or
// has an empty name in it. One trailing backslash is tolerated.
inline bool SplitPath(const std::string& path, std::vector<std::string>* names) {
    if (path.empty() || path[0] != '\\') {
        return false;
    }
    names->clear();
    size_t at = 1;
    while (at < path.size()) {
        size_t end = path.find('\\', at);
        if (end == std::string::npos) {
            end = path.size();
        }
        if (end == at) {
            return false;
        }
        names->push_back(path.substr(at, end - at));
        at = end + 1;
    }
    return true;
}

} // namespace ntsim::registry_names

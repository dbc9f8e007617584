// The installer's split command line as a vector of strings, for comparison.
#pragma once

#include <string>
#include <vector>

#include "cmdline.h"

inline std::vector<std::string> Items(const zelsetup::ItemList& list) {
    std::vector<std::string> items;
    for (size_t index = 0; index < list.Count(); ++index) {
        items.emplace_back(list.Item(index));
    }
    return items;
}

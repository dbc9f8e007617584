// The pool (pool_rtl.cpp): each block with its size and owner.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "driver_record.h"
#include "ntsim/kernel.h"

namespace ntsim {

struct PoolBlock {
    size_t size;
    DriverRecord* owner; // null: allocated outside any driver
};

// Takes back the pool of a gone driver; at shutdown, what no driver owns
// any more.
void ReleasePoolOf(Kernel::State& state, DriverRecord* driver, std::vector<std::string>* left);
void FreeAllPool(Kernel::State& state);

} // namespace ntsim

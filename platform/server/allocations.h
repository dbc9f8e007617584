// The heap allocations of the machine process (allocations.cpp).
#pragma once

#include <cstdint>

namespace ntsim::server {

// Heap allocations of the machine process since it started.
uint64_t HeapAllocations();

} // namespace ntsim::server

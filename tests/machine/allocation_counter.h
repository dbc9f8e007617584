// Heap allocations (operator new) of this test process so far.
#pragma once

#include <cstdint>

uint64_t TestAllocations();

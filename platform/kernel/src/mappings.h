// Mappings of device memory into system space (mappings.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "driver_record.h"
#include "ntsim/kernel.h"

namespace ntsim {

struct MappingRecord {
    uintptr_t address; // what MmMapIoSpace returned
    uint64_t length;
    uint64_t physical;
    size_t firstPage; // within the mapping region
    size_t pages;
    DriverRecord* owner;
    uint32_t cachingType; // as MmMapIoSpace was asked
};

// MappingText writes "0xD0000 (16 bytes)".
std::string MappingText(uint64_t physical, uint64_t length);
void ReserveMappingRegion(Kernel::State& state);
void FreeMappingRegion(Kernel::State& state);
// The physical address behind `width` bytes at `address`, when they lie in
// one mapping of `owner` (of anyone when null).
bool FindMapping(Kernel::State& state, uintptr_t address, int width, const DriverRecord* owner,
                 uint64_t* physical);
// Takes back the mappings of a gone driver.
void ReleaseMappingsOf(Kernel::State& state, DriverRecord* driver, std::vector<std::string>* left);

} // namespace ntsim

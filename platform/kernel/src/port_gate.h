// The gate between drivers and the board (port_gate.cpp), which the HAL's
// routines call: a port access of the calling driver, and bus translation.
#pragma once

#include <cstdint>

namespace ntsim {

uint32_t GateReadPort(uint64_t port, int width);
void GateWritePort(uint64_t port, int width, uint32_t value);
bool GateTranslateBusAddress(uint32_t interfaceType, uint32_t busNumber, uint64_t busAddress,
                             uint32_t* addressSpace, uint64_t* translated);

} // namespace ntsim

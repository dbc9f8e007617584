// What the machine's tests and their probe driver agree on.
#pragma once

#include <stdint.h>

#define PROBE_DEVICE_NAME L"\\Device\\MachineProbe0"
#define PROBE_LINK_NAME L"\\DosDevices\\MachineProbe"
#define PROBE_WIN32_PATH "\\\\.\\MachineProbe"

#define PROBE_CODE(function) ((0x8000u << 16) | ((function) << 2))
#define PROBE_ECHO PROBE_CODE(0x800)       // returns min(input, output) bytes of the input
#define PROBE_SLEEP PROBE_CODE(0x801)      // sleeps (32-bit input) milliseconds
#define PROBE_STATISTICS PROBE_CODE(0x802) // ProbeStatistics

struct ProbeStatistics {
    uint32_t creates;
    uint32_t closes;
    int32_t mostConcurrent;
};

// What the kernel tests and their test driver agree on: the service key's
// Flags, the device-control codes and the statistics record.
#pragma once

#include <stdint.h>

// Flags (REG_DWORD "Flags" of the service key). The memory range is mapped
// with the caching type of "MemoryCaching" (0, MmNonCached, when absent).
#define KTEST_NO_LINK 0x0001           // create no symbolic link
#define KTEST_LEAK_POOL 0x0002         // allocate pool at start and never free it
#define KTEST_KEEP_AT_UNLOAD 0x0004    // release nothing at unload, or on a failed start
#define KTEST_NO_UNLOAD 0x0008         // register no unload routine
#define KTEST_LOG_AT_START 0x0010      // write one error-log entry at start
#define KTEST_LOG_NEVER_WRITTEN 0x0020 // allocate an entry and never write it
#define KTEST_LOG_WRITTEN_TWICE 0x0040 // write the same entry twice
#define KTEST_EXCLUSIVE 0x0080         // an exclusive device
#define KTEST_REFUSE_CREATE 0x0100     // refuse every open
#define KTEST_CLAIM_MEMORY 0x0400      // claim the memory range instead of the ports
#define KTEST_UNMAP_LAST 0x0800        // unload releases the claim before it unmaps

// Event codes of the test driver's message table.
#define KTEST_EVENT_FIRST 0xC0FF0001u

#define KTEST_CODE(function, access) ((0x8000u << 16) | ((access) << 14) | ((function) << 2))

// Device-control codes. Input words are 32-bit little-endian.
#define KTEST_ECHO KTEST_CODE(0x800, 0) // Information = word 0
#define KTEST_ECHO_WRITE_ACCESS KTEST_CODE(0x801, 2)
#define KTEST_ECHO_READ_ACCESS KTEST_CODE(0x802, 1)
#define KTEST_COMPLETE_WITH KTEST_CODE(0x803, 0)  // status = word 0, Information = word 1
#define KTEST_PORT_READ KTEST_CODE(0x804, 0)      // port, width -> value
#define KTEST_PORT_WRITE KTEST_CODE(0x805, 0)     // port, width, value
#define KTEST_REGISTER_READ KTEST_CODE(0x806, 0)  // offset in the mapping, width -> value
#define KTEST_REGISTER_WRITE KTEST_CODE(0x807, 0) // offset, width, value
#define KTEST_ALLOCATE KTEST_CODE(0x808, 0)       // allocates and frees pool
#define KTEST_COMPLETE_TWICE KTEST_CODE(0x809, 0)
#define KTEST_NEVER_COMPLETE KTEST_CODE(0x80A, 0)
#define KTEST_RETURN_OTHER_STATUS KTEST_CODE(0x80B, 0)
#define KTEST_SLEEP KTEST_CODE(0x80C, 0) // sleeps word 0 milliseconds
#define KTEST_STATISTICS KTEST_CODE(0x80D, 0)

struct KtestStatistics {
    uint32_t Creates;
    uint32_t Closes;
    int32_t MostConcurrent;
    uint32_t SystemBufferIsNull;
    uint64_t DriverObject;
    uint64_t DeviceObject;
    uint64_t Mapping;
};

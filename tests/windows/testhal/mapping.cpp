// Mappings of the board's memory space under the test HAL. Wine's
// MmMapIoSpace maps nothing; the HAL's stand-in gives the driver a window of
// the requested size, reserved without access rights, so that only the
// register routines below, which translate an address of the window back
// to the physical address behind it, reach the board. A plain access of
// the window by the driver faults.
#include "testhal.h"

namespace testhal {

namespace {

struct Mapping {
    ULONG virtualBase; // 0: the entry is free
    ULONG physicalBase;
    ULONG bytes;
};

constexpr int kMappings = 8;
Mapping mappings[kMappings];

// The physical address behind `address`, or false when no window holds all
// `width` bytes of the access.
bool PhysicalAddress(const void* address, int width, ULONG* physical) {
    const ULONG at = reinterpret_cast<ULONG>(address);
    for (const Mapping& mapping : mappings) {
        if (mapping.virtualBase != 0 && mapping.bytes >= static_cast<ULONG>(width) &&
            at >= mapping.virtualBase &&
            at - mapping.virtualBase <= mapping.bytes - static_cast<ULONG>(width)) {
            *physical = mapping.physicalBase + (at - mapping.virtualBase);
            return true;
        }
    }
    return false;
}

void LogMapping(const char* what, ULONG physical, ULONG bytes, ULONG cachingType) {
    Text line;
    line.Append(what);
    line.Append(" 0x");
    line.AppendHex(physical, 8);
    line.Append(", ");
    line.AppendDecimal(bytes);
    line.Append(" bytes");
    if (cachingType != 0xFFFFFFFFu) {
        line.Append(", caching type ");
        line.AppendDecimal(cachingType);
    }
    Log(line.c_str());
}

ULONG Read(const void* address, int width) {
    ULONG physical = 0;
    if (!PhysicalAddress(address, width, &physical)) {
        Log("register read outside every mapping");
        return width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1u;
    }
    return ReadMemory(physical, width);
}

void Write(const void* address, int width, ULONG value) {
    ULONG physical = 0;
    if (!PhysicalAddress(address, width, &physical)) {
        Log("register write outside every mapping");
        return;
    }
    WriteMemory(physical, width, value);
}

} // namespace

// Physical addresses above 4 GiB are not on this board.
void* WINAPI MapIoSpace(ULONG physicalLow, LONG physicalHigh, ULONG bytes, ULONG cachingType) {
    if (bytes == 0 || physicalHigh != 0 || physicalLow + (bytes - 1) < physicalLow) {
        return nullptr;
    }
    for (Mapping& mapping : mappings) {
        if (mapping.virtualBase != 0) {
            continue;
        }
        void* window = VirtualAlloc(nullptr, bytes, MEM_RESERVE, PAGE_NOACCESS);
        if (window == nullptr) {
            return nullptr;
        }
        mapping = {reinterpret_cast<ULONG>(window), physicalLow, bytes};
        LogMapping("map", physicalLow, bytes, cachingType);
        return window;
    }
    return nullptr;
}

void WINAPI UnmapIoSpace(void* address, ULONG bytes) {
    for (Mapping& mapping : mappings) {
        if (mapping.virtualBase == reinterpret_cast<ULONG>(address) && mapping.virtualBase != 0) {
            LogMapping("unmap", mapping.physicalBase, bytes, 0xFFFFFFFFu);
            VirtualFree(address, 0, MEM_RELEASE);
            mapping = {0, 0, 0};
            return;
        }
    }
    Log("unmap of an address that no mapping has");
}

UCHAR WINAPI ReadRegisterUchar(UCHAR* address) {
    return static_cast<UCHAR>(Read(address, 1));
}

USHORT WINAPI ReadRegisterUshort(USHORT* address) {
    return static_cast<USHORT>(Read(address, 2));
}

ULONG WINAPI ReadRegisterUlong(ULONG* address) {
    return Read(address, 4);
}

void WINAPI WriteRegisterUchar(UCHAR* address, UCHAR value) {
    Write(address, 1, value);
}

void WINAPI WriteRegisterUshort(USHORT* address, USHORT value) {
    Write(address, 2, value);
}

void WINAPI WriteRegisterUlong(ULONG* address, ULONG value) {
    Write(address, 4, value);
}

} // namespace testhal

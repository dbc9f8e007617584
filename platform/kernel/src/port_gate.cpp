// The gate between drivers and the board's hardware. Every port access of
// the HAL's routines (hal.cpp), every register access through a mapping and
// every bus translation of the HAL passes here, in this order:
//   1. what the calling driver holds: the ports its claims cover, or the
//      mapping the register lies in (calls from outside any driver, the
//      machine's own tools, are not checked);
//   2. a finding of the verifier when it holds none, and then no access:
//      a read gives all ones, as from a bus where nothing answers;
//   3. fault injection (bus translation);
//   4. the board.
#include "port_gate.h"

#include "driver_strings.h"
#include "mappings.h"
#include "ntsim/text.h"
#include "state.h"
#include "thread.h"
#include "verifier.h"

namespace ntsim {

namespace {

// What a refused read gives: all ones, as from a bus where nothing answers.
uint32_t NothingAnswers(int width) {
    return width == 4 ? 0xFFFFFFFFu : ((1u << (8 * width)) - 1);
}

std::string Access(const char* what, uint64_t address, int width) {
    return std::string(what) + " of " + std::to_string(width) + " byte(s) at " + HexNumber(address);
}

// 1 and 2 for a port access: whether the calling driver has claimed every
// port of it.
bool PortAllowed(Kernel::State& state, uint64_t port, int width, bool write) {
    DriverRecord* caller = CurrentThread().driver;
    if (caller == nullptr) {
        return true;
    }
    uint64_t last = port + static_cast<uint64_t>(width) - 1;
    if (const std::vector<AllowedRange>* ports =
            caller->claimedPorts.load(std::memory_order_acquire)) {
        for (const AllowedRange& range : *ports) {
            if (port >= range.first && last <= range.last) {
                return true;
            }
        }
    }
    AddViolation(state, caller->name + ": " +
                            Access(write ? "port write" : "port read", port, width) +
                            " outside its claimed ports");
    return false;
}

// 1 and 2 for a register access: the physical address behind it, when it
// lies in a mapping of the calling driver.
bool RegisterAllowed(Kernel::State& state, const volatile void* address, int width, bool write,
                     uint64_t* physical) {
    uintptr_t at = reinterpret_cast<uintptr_t>(address);
    DriverRecord* caller = CurrentThread().driver;
    if (FindMapping(state, at, width, caller, physical)) {
        return true;
    }
    AddViolation(state, DriverNameOf(caller) + ": " +
                            Access(write ? "register write" : "register read", at, width) +
                            " outside its mappings");
    return false;
}

uint32_t ReadRegister(const volatile void* address, int width) {
    Kernel::State* state = KernelAccess::Current();
    uint64_t physical;
    if (state == nullptr || !RegisterAllowed(*state, address, width, false, &physical)) {
        return NothingAnswers(width);
    }
    return state->board.ReadMemory(physical, width);
}

void WriteRegister(volatile void* address, int width, uint32_t value) {
    Kernel::State* state = KernelAccess::Current();
    uint64_t physical;
    if (state == nullptr || !RegisterAllowed(*state, address, width, true, &physical)) {
        return;
    }
    state->board.WriteMemory(physical, width, value);
}

} // namespace

// --- The HAL's port access and bus translation -------------------------------

uint32_t GateReadPort(uint64_t port, int width) {
    Kernel::State* state = KernelAccess::Current();
    if (state == nullptr || !PortAllowed(*state, port, width, false)) {
        return NothingAnswers(width);
    }
    return state->board.ReadPort(port, width);
}

void GateWritePort(uint64_t port, int width, uint32_t value) {
    Kernel::State* state = KernelAccess::Current();
    if (state == nullptr || !PortAllowed(*state, port, width, true)) {
        return;
    }
    state->board.WritePort(port, width, value);
}

bool GateTranslateBusAddress(uint32_t interfaceType, uint32_t busNumber, uint64_t busAddress,
                             uint32_t* addressSpace, uint64_t* translated) {
    Kernel::State* state = KernelAccess::Current();
    if (state == nullptr || FaultFires(*state, Fault::TranslateBusAddress)) {
        return false;
    }
    return state->board.Translate(interfaceType, busNumber, busAddress, addressSpace, translated);
}

} // namespace ntsim

// --- Register access through a mapping (the kernel's own routines) -----------

using ntsim::ReadRegister;
using ntsim::WriteRegister;

NTKERNELAPI UCHAR NTAPI READ_REGISTER_UCHAR(volatile UCHAR* Register) {
    return static_cast<UCHAR>(ReadRegister(Register, 1));
}

NTKERNELAPI USHORT NTAPI READ_REGISTER_USHORT(volatile USHORT* Register) {
    return static_cast<USHORT>(ReadRegister(Register, 2));
}

NTKERNELAPI ULONG NTAPI READ_REGISTER_ULONG(volatile ULONG* Register) {
    return ReadRegister(Register, 4);
}

NTKERNELAPI VOID NTAPI WRITE_REGISTER_UCHAR(volatile UCHAR* Register, UCHAR Value) {
    WriteRegister(Register, 1, Value);
}

NTKERNELAPI VOID NTAPI WRITE_REGISTER_USHORT(volatile USHORT* Register, USHORT Value) {
    WriteRegister(Register, 2, Value);
}

NTKERNELAPI VOID NTAPI WRITE_REGISTER_ULONG(volatile ULONG* Register, ULONG Value) {
    WriteRegister(Register, 4, Value);
}

// The HAL of the simulated machine: bus-address translation and the port
// instructions. A port is named by its number, passed as the pointer value.
// Each routine goes straight to the gate between drivers and the board
// (port_gate.cpp), which checks the calling driver's claims.
#include <ntddk.h>

#include "port_gate.h"

using namespace ntsim;

NTHALAPI BOOLEAN NTAPI HalTranslateBusAddress(INTERFACE_TYPE InterfaceType, ULONG BusNumber,
                                              PHYSICAL_ADDRESS BusAddress, PULONG AddressSpace,
                                              PPHYSICAL_ADDRESS TranslatedAddress) {
    if (AddressSpace == nullptr || TranslatedAddress == nullptr || InterfaceType < 0) {
        return FALSE;
    }
    uint32_t space = *AddressSpace;
    uint64_t translated = 0;
    if (!GateTranslateBusAddress(static_cast<uint32_t>(InterfaceType), BusNumber,
                                 static_cast<uint64_t>(BusAddress.QuadPart), &space, &translated)) {
        return FALSE;
    }
    *AddressSpace = space;
    TranslatedAddress->QuadPart = static_cast<LONGLONG>(translated);
    return TRUE;
}

NTHALAPI UCHAR NTAPI READ_PORT_UCHAR(PUCHAR Port) {
    return static_cast<UCHAR>(GateReadPort(reinterpret_cast<uintptr_t>(Port), 1));
}

NTHALAPI USHORT NTAPI READ_PORT_USHORT(PUSHORT Port) {
    return static_cast<USHORT>(GateReadPort(reinterpret_cast<uintptr_t>(Port), 2));
}

NTHALAPI ULONG NTAPI READ_PORT_ULONG(PULONG Port) {
    return GateReadPort(reinterpret_cast<uintptr_t>(Port), 4);
}

NTHALAPI VOID NTAPI WRITE_PORT_UCHAR(PUCHAR Port, UCHAR Value) {
    GateWritePort(reinterpret_cast<uintptr_t>(Port), 1, Value);
}

NTHALAPI VOID NTAPI WRITE_PORT_USHORT(PUSHORT Port, USHORT Value) {
    GateWritePort(reinterpret_cast<uintptr_t>(Port), 2, Value);
}

NTHALAPI VOID NTAPI WRITE_PORT_ULONG(PULONG Port, ULONG Value) {
    GateWritePort(reinterpret_cast<uintptr_t>(Port), 4, Value);
}

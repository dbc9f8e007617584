// A test driver around the driver's packet builder: its entry routine logs
// the packets that the tests read back from the event log, then fails, so
// that the machine unloads it again.
#include "driver.h"

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    static const WCHAR First[] = L"ab";
    static const WCHAR Second[] = L"xyz";
    static WCHAR Long[120];
    PHYSICAL_ADDRESS Dump1;
    PHYSICAL_ADDRESS Dump2;
    PHYSICAL_ADDRESS Zero;

    (void)RegistryPath;
    Dump1.QuadPart = 0x1122334455667788LL;
    Dump2.QuadPart = -2;
    Zero.QuadPart = 0;

    /* Both addresses and both strings. */
    LogErrorPacket(DriverObject, NULL, Dump1, Dump2, 7, IRP_MJ_DEVICE_CONTROL, 3, 0xABCD,
                   STATUS_UNSUCCESSFUL, (NTSTATUS)0xC1060191L, sizeof(First), First, sizeof(Second),
                   Second);

    /* A second string without a first is not stored. */
    LogErrorPacket(DriverObject, NULL, Zero, Zero, 1, 0, 0, 2, STATUS_UNSUCCESSFUL,
                   (NTSTATUS)0xC1060192L, 0, NULL, sizeof(Second), Second);

    /* Larger than one entry, and 56 bytes once wrapped to 8 bits: nothing is logged. */
    LogErrorPacket(DriverObject, NULL, Dump1, Dump2, 2, 0, 0, 3, STATUS_UNSUCCESSFUL,
                   (NTSTATUS)0xC1060193L, sizeof(Long), Long, sizeof(Second), Second);

    return STATUS_UNSUCCESSFUL;
}

/*
 * Zellmark driver: event-log entries. The driver reports each failed start
 * as one error-log packet naming itself; the event viewer finds the text of
 * the event code in the driver file's message table.
 */
#include "driver.h"

/* The insertion string of every entry: the driver's name, ending in two zero characters. */
static const WCHAR DriverNameString[] = L"Zellmark\0";

/* Marks the entries of the start-up failures among the driver's packets. */
#define ZELLMARK_UNIQUE_ERROR_VALUE 100

/*
 * Packets that would not fit into one error-log entry are not logged: the
 * size goes to the platform as one byte and must not wrap into a smaller
 * allocation than what is written behind it.
 */
static_assert(ERROR_LOG_MAXIMUM_SIZE <= 255, "the entry size travels as one byte");

/*
 * Relation of the ranges [A, A + SpanA) and [B, B + SpanB), with the
 * addresses ordered as signed numbers. Only the span of the lower range
 * decides whether the higher one begins inside it.
 */
AddressRangeRelation NTAPI CompareAddressRanges(PHYSICAL_ADDRESS A, ULONG SpanA, PHYSICAL_ADDRESS B,
                                                ULONG SpanB) {
    LARGE_INTEGER Higher;
    LARGE_INTEGER Lower;
    ULONG LowerSpan;
    LARGE_INTEGER Difference;

    if (A.QuadPart == B.QuadPart) {
        return RangesEqual;
    }

    if (B.QuadPart > A.QuadPart) {
        Higher = B;
        Lower = A;
        LowerSpan = SpanA;
    } else {
        Higher = A;
        Lower = B;
        LowerSpan = SpanB;
    }

    Difference = RtlLargeIntegerSubtract(Higher, Lower);
    if (Difference.QuadPart >= RtlConvertUlongToLargeInteger(LowerSpan).QuadPart) {
        return RangesDisjoint;
    }
    return RangesOverlap;
}

/* An address goes into the dump only when it is not zero. */
static BOOLEAN IsDumpAddressGiven(PHYSICAL_ADDRESS Address) {
    PHYSICAL_ADDRESS Zero;

    Zero.QuadPart = 0;
    return CompareAddressRanges(Address, 1, Zero, 1) != RangesEqual;
}

/*
 * Builds one error-log packet for the device (or, without one, for the
 * driver) and hands it to the platform. Nothing is reported when the
 * platform has no entry to give.
 */
VOID NTAPI LogErrorPacket(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT DeviceObject,
                          PHYSICAL_ADDRESS DumpAddress1, PHYSICAL_ADDRESS DumpAddress2,
                          ULONG SequenceNumber, UCHAR MajorFunctionCode, UCHAR RetryCount,
                          ULONG UniqueErrorValue, NTSTATUS FinalStatus, NTSTATUS ErrorCode,
                          ULONG String1Bytes, PCWSTR String1, ULONG String2Bytes, PCWSTR String2) {
    PVOID IoObject;
    ULONG DumpSize;
    ULONGLONG EntrySize;
    PIO_ERROR_LOG_PACKET Packet;
    PUCHAR DumpBytes;
    ULONG StringOffset;

    /* 1. The entry belongs to the device when there is one. */
    if (DeviceObject != NULL) {
        IoObject = DeviceObject;
    } else {
        IoObject = DriverObject;
    }

    /* 2. Eight dump bytes for each address that is given. */
    DumpSize = 0;
    if (IsDumpAddressGiven(DumpAddress1)) {
        DumpSize += sizeof(PHYSICAL_ADDRESS);
    }
    if (IsDumpAddressGiven(DumpAddress2)) {
        DumpSize += sizeof(PHYSICAL_ADDRESS);
    }

    /* 3. The size of the whole entry, which must fit into one entry of the platform. */
    EntrySize = (ULONGLONG)sizeof(IO_ERROR_LOG_PACKET) + DumpSize + String1Bytes + String2Bytes;
    if (EntrySize > ERROR_LOG_MAXIMUM_SIZE) {
        return;
    }

    /* 4. No entry available: nothing is logged. */
    Packet = (PIO_ERROR_LOG_PACKET)IoAllocateErrorLogEntry(IoObject, (UCHAR)EntrySize);
    if (Packet == NULL) {
        return;
    }

    /* 5. The fixed fields; those the driver gives no value are cleared. */
    Packet->ErrorCode = ErrorCode;
    Packet->SequenceNumber = SequenceNumber;
    Packet->MajorFunctionCode = MajorFunctionCode;
    Packet->RetryCount = RetryCount;
    Packet->UniqueErrorValue = UniqueErrorValue;
    Packet->FinalStatus = FinalStatus;
    Packet->DumpDataSize = (USHORT)DumpSize;
    Packet->EventCategory = 0;
    Packet->IoControlCode = 0;
    Packet->DeviceOffset.QuadPart = 0;

    /* 6. The addresses, low half first; the strings follow them directly. */
    DumpBytes = (PUCHAR)Packet->DumpData;
    if (DumpSize != 0) {
        RtlCopyMemory(DumpBytes, &DumpAddress1.QuadPart, sizeof(PHYSICAL_ADDRESS));
    }
    if (DumpSize > sizeof(PHYSICAL_ADDRESS)) {
        RtlCopyMemory(DumpBytes + sizeof(PHYSICAL_ADDRESS), &DumpAddress2.QuadPart,
                      sizeof(PHYSICAL_ADDRESS));
    }
    StringOffset = (ULONG)((DumpBytes + DumpSize) - (PUCHAR)Packet);

    /* 7. The strings, back to back; a second one only behind a first. */
    if (String1Bytes != 0) {
        Packet->NumberOfStrings = 1;
        Packet->StringOffset = (USHORT)StringOffset;
        RtlCopyMemory((PUCHAR)Packet + StringOffset, String1, String1Bytes);
        if (String2Bytes != 0) {
            Packet->NumberOfStrings = 2;
            RtlCopyMemory((PUCHAR)Packet + StringOffset + String1Bytes, String2, String2Bytes);
        }
    }

    /* 8. From here on the packet belongs to the platform. */
    IoWriteErrorLogEntry(Packet);
}

/*
 * The driver's one reporting call: an entry for the driver object with the
 * event code, the failed step's status and the driver's name as %2.
 */
VOID NTAPI LogDriverError(PDRIVER_OBJECT DriverObject, NTSTATUS FinalStatus, NTSTATUS EventCode) {
    PHYSICAL_ADDRESS NoAddress;

    NoAddress.QuadPart = 0;
    LogErrorPacket(DriverObject, NULL, NoAddress, NoAddress, 0, 0, 0, ZELLMARK_UNIQUE_ERROR_VALUE,
                   FinalStatus, EventCode, sizeof(DriverNameString), DriverNameString, 0, NULL);
}

/*
 * Zellmark driver: the record of the claimed range and the routines that the
 * driver's files call in one another.
 */
#ifndef ZELLMARK_DRIVER_DRIVER_H
#define ZELLMARK_DRIVER_DRIVER_H

#include "kernel.h"

#include <zellmark/zellmark.h>

#include "messages.h"

/*
 * The device extension of the driver's one device: where the range lies and
 * how it is reached. Filled once by DriverEntry before the first request can
 * arrive, and only read afterwards.
 */
struct PortRangeExtension {
    ULONG DeviceType;            /* DEVICE_TYPE_ZELLMARK */
    ULONG_PTR AccessBase;        /* port number or mapped address of the first port */
    ULONG BusBase;               /* configured Base: clients number ports from here */
    ULONG Length;                /* number of port addresses in the range */
    PDEVICE_OBJECT DeviceObject; /* the device that carries this record */
    BOOLEAN MemoryMapped;        /* TRUE: register accesses through the mapping */
};

/* Results of CompareAddressRanges. */
enum AddressRangeRelation {
    RangesEqual = 0,
    RangesOverlap = 1,
    RangesDisjoint = 2,
};

/* Routines marked INIT_CODE serve the start only and are gone after it. */

/* startup.cpp */
extern "C" INIT_CODE NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject,
                                                PUNICODE_STRING RegistryPath);
VOID NTAPI UnloadDriver(PDRIVER_OBJECT DriverObject);

/* dispatch.cpp */
NTSTATUS NTAPI DispatchRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp);

/* rangeconfig.cpp */
INIT_CODE NTSTATUS NTAPI ReadRangeConfig(PUNICODE_STRING RegistryPath, PDRIVER_OBJECT DriverObject,
                                         PULONG Base, PULONG Length, PULONG BusType, PULONG BusNr,
                                         PULONG Mapping);
INIT_CODE NTSTATUS NTAPI BuildRangeKeyPath(PDRIVER_OBJECT DriverObject,
                                           PUNICODE_STRING RegistryPath, PCWSTR Suffix,
                                           ULONG ExtraBytes, PUNICODE_STRING Path);

/* eventlog.cpp */
INIT_CODE VOID NTAPI LogDriverError(PDRIVER_OBJECT DriverObject, NTSTATUS FinalStatus,
                                    NTSTATUS EventCode);
INIT_CODE VOID NTAPI LogErrorPacket(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT DeviceObject,
                                    PHYSICAL_ADDRESS DumpAddress1, PHYSICAL_ADDRESS DumpAddress2,
                                    ULONG SequenceNumber, UCHAR MajorFunctionCode, UCHAR RetryCount,
                                    ULONG UniqueErrorValue, NTSTATUS FinalStatus,
                                    NTSTATUS ErrorCode, ULONG String1Bytes, PCWSTR String1,
                                    ULONG String2Bytes, PCWSTR String2);
INIT_CODE AddressRangeRelation NTAPI CompareAddressRanges(PHYSICAL_ADDRESS A, ULONG SpanA,
                                                          PHYSICAL_ADDRESS B, ULONG SpanB);

#endif

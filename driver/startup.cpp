/*
 * Zellmark driver: start and unload. DriverEntry turns the range
 * configuration into a running device: it translates the range, maps it when
 * it lies in memory space, claims it, creates the device and its Win32 name
 * and fills the device's record. A failed step logs one event, releases what
 * the steps before it took, in reverse order, and ends the start with its
 * status; the platform does not call UnloadDriver after a failed start.
 */
#include "driver.h"

/* The port space as HalTranslateBusAddress reports it; any other value is memory space. */
#define ADDRESS_SPACE_PORT 1

/* What the steps of a start have established, in the order they take it. */
struct RangeStartup {
    ULONG Base;
    ULONG Length;
    ULONG BusType;
    ULONG BusNr;
    ULONG Mapping;
    ULONG AddressSpace;
    PHYSICAL_ADDRESS TranslatedAddress;
    BOOLEAN MemoryMapped;
    ULONG_PTR AccessBase;
    CM_RESOURCE_LIST ResourceList;
};

/*
 * Translates the configured bus address. The configuration names the bus, so
 * a bus that does not exist is reported like an incorrect registry entry;
 * nothing has been taken yet.
 */
INIT_CODE static NTSTATUS TranslateRange(PDRIVER_OBJECT DriverObject, RangeStartup* Startup) {
    PHYSICAL_ADDRESS BusAddress;

    BusAddress.QuadPart = 0;
    BusAddress.LowPart = Startup->Base;
    Startup->AddressSpace = Startup->Mapping;
    Startup->TranslatedAddress.QuadPart = 0;

    if (!HalTranslateBusAddress((INTERFACE_TYPE)Startup->BusType, Startup->BusNr, BusAddress,
                                &Startup->AddressSpace, &Startup->TranslatedAddress)) {
        LogDriverError(DriverObject, STATUS_NO_SUCH_DEVICE, ZELLMARK_MSG_REGISTRY_ENTRIES);
        return STATUS_NO_SUCH_DEVICE;
    }
    return STATUS_SUCCESS;
}

/* Port space is reached by port number; memory space through an uncached mapping. */
INIT_CODE static NTSTATUS MapRange(PDRIVER_OBJECT DriverObject, RangeStartup* Startup) {
    PVOID Mapped;

    if (Startup->AddressSpace == ADDRESS_SPACE_PORT) {
        Startup->MemoryMapped = FALSE;
        Startup->AccessBase = Startup->TranslatedAddress.LowPart;
        return STATUS_SUCCESS;
    }

    Mapped = MmMapIoSpace(Startup->TranslatedAddress, Startup->Length, MmNonCached);
    if (Mapped == NULL) {
        LogDriverError(DriverObject, STATUS_NONE_MAPPED, ZELLMARK_MSG_NO_MAPPING);
        return STATUS_NONE_MAPPED;
    }
    Startup->MemoryMapped = TRUE;
    Startup->AccessBase = (ULONG_PTR)Mapped;
    return STATUS_SUCCESS;
}

INIT_CODE static VOID UnmapRange(const RangeStartup* Startup) {
    if (Startup->MemoryMapped) {
        MmUnmapIoSpace((PVOID)Startup->AccessBase, Startup->Length);
    }
}

/*
 * The claim: one port descriptor with the untranslated bus address, whatever
 * space the translation chose, exclusive to this driver.
 */
INIT_CODE static VOID FillResourceList(RangeStartup* Startup) {
    PCM_FULL_RESOURCE_DESCRIPTOR Full;
    PCM_PARTIAL_RESOURCE_DESCRIPTOR Partial;

    RtlZeroMemory(&Startup->ResourceList, sizeof(Startup->ResourceList));
    Startup->ResourceList.Count = 1;

    Full = &Startup->ResourceList.List[0];
    Full->InterfaceType = (INTERFACE_TYPE)Startup->BusType;
    Full->BusNumber = Startup->BusNr;
    Full->PartialResourceList.Version = 0;
    Full->PartialResourceList.Revision = 0;
    Full->PartialResourceList.Count = 1;

    Partial = &Full->PartialResourceList.PartialDescriptors[0];
    Partial->Type = CmResourceTypePort;
    Partial->ShareDisposition = CmResourceShareDriverExclusive;
    Partial->Flags = CM_RESOURCE_PORT_IO;
    Partial->u.Port.Start.QuadPart = 0;
    Partial->u.Port.Start.LowPart = Startup->Base;
    Partial->u.Port.Length = Startup->Length;
}

INIT_CODE static NTSTATUS ClaimRange(PDRIVER_OBJECT DriverObject, RangeStartup* Startup) {
    BOOLEAN ConflictDetected = FALSE;
    NTSTATUS Status;

    FillResourceList(Startup);
    Status = IoReportResourceUsage(NULL, DriverObject, &Startup->ResourceList,
                                   sizeof(Startup->ResourceList), NULL, NULL, 0, FALSE,
                                   &ConflictDetected);
    if (!NT_SUCCESS(Status)) {
        LogDriverError(DriverObject, Status, ZELLMARK_MSG_NO_RESOURCES);
        return Status;
    }
    if (ConflictDetected) {
        LogDriverError(DriverObject, STATUS_DEVICE_CONFIGURATION_ERROR, ZELLMARK_MSG_PORTS_IN_USE);
        return STATUS_DEVICE_CONFIGURATION_ERROR;
    }
    return STATUS_SUCCESS;
}

/* A list without descriptors drops whatever the driver claimed. */
static VOID ReleaseClaim(PDRIVER_OBJECT DriverObject) {
    CM_RESOURCE_LIST EmptyList;
    BOOLEAN ConflictDetected = FALSE;

    RtlZeroMemory(&EmptyList, sizeof(EmptyList));
    EmptyList.Count = 0;
    IoReportResourceUsage(NULL, DriverObject, &EmptyList, sizeof(EmptyList), NULL, NULL, 0, FALSE,
                          &ConflictDetected);
}

INIT_CODE static VOID RegisterRoutines(PDRIVER_OBJECT DriverObject) {
    DriverObject->MajorFunction[IRP_MJ_CREATE] = DispatchRequest;
    DriverObject->MajorFunction[IRP_MJ_CLOSE] = DispatchRequest;
    DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchRequest;
    DriverObject->DriverUnload = UnloadDriver;
}

/* The exclusive device "\Device\Zellmark0", with its record zeroed. */
INIT_CODE static NTSTATUS CreateRangeDevice(PDRIVER_OBJECT DriverObject,
                                            PDEVICE_OBJECT* DeviceObject) {
    UNICODE_STRING DeviceName;
    NTSTATUS Status;

    RtlInitUnicodeString(&DeviceName, ZELLMARK_DEVICE_NAME_W);
    Status = IoCreateDevice(DriverObject, sizeof(PortRangeExtension), &DeviceName,
                            DEVICE_TYPE_ZELLMARK, 0, TRUE, DeviceObject);
    if (!NT_SUCCESS(Status)) {
        LogDriverError(DriverObject, Status, ZELLMARK_MSG_NO_DEVICE);
        return Status;
    }
    RtlZeroMemory((*DeviceObject)->DeviceExtension, sizeof(PortRangeExtension));
    return STATUS_SUCCESS;
}

/* The Win32 name "\DosDevices\ZellmarkDevice"; without it the device goes again. */
INIT_CODE static NTSTATUS CreateWin32Name(PDRIVER_OBJECT DriverObject,
                                          PDEVICE_OBJECT DeviceObject) {
    UNICODE_STRING DeviceName;
    UNICODE_STRING LinkName;
    NTSTATUS Status;

    RtlInitUnicodeString(&DeviceName, ZELLMARK_DEVICE_NAME_W);
    RtlInitUnicodeString(&LinkName, ZELLMARK_LINK_NAME_W);
    Status = IoCreateSymbolicLink(&LinkName, &DeviceName);
    if (!NT_SUCCESS(Status)) {
        IoDeleteDevice(DeviceObject);
        LogDriverError(DriverObject, Status, ZELLMARK_MSG_NO_SYMBOLIC_LINK);
        return Status;
    }
    return STATUS_SUCCESS;
}

INIT_CODE static VOID FillPortRangeExtension(PDEVICE_OBJECT DeviceObject,
                                             const RangeStartup* Startup) {
    PortRangeExtension* Range = (PortRangeExtension*)DeviceObject->DeviceExtension;

    Range->DeviceObject = DeviceObject;
    Range->DeviceType = DEVICE_TYPE_ZELLMARK;
    Range->MemoryMapped = Startup->MemoryMapped;
    Range->AccessBase = Startup->AccessBase;
    Range->BusBase = Startup->Base;
    Range->Length = Startup->Length;
}

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    RangeStartup Startup;
    PDEVICE_OBJECT DeviceObject = NULL;
    NTSTATUS Status;

    RtlZeroMemory(&Startup, sizeof(Startup));

    /* 1. The configuration; the event is logged by the reader. */
    Status = ReadRangeConfig(RegistryPath, DriverObject, &Startup.Base, &Startup.Length,
                             &Startup.BusType, &Startup.BusNr, &Startup.Mapping);
    if (!NT_SUCCESS(Status)) {
        return Status;
    }

    /* 2. The bus address as the processor sees it. */
    Status = TranslateRange(DriverObject, &Startup);
    if (!NT_SUCCESS(Status)) {
        return Status;
    }

    /* 3. The mapping, for memory space. */
    Status = MapRange(DriverObject, &Startup);
    if (!NT_SUCCESS(Status)) {
        return Status;
    }

    /* 4. The claim. */
    Status = ClaimRange(DriverObject, &Startup);
    if (!NT_SUCCESS(Status)) {
        goto ReleaseMapping;
    }

    /* 5. The routines. */
    RegisterRoutines(DriverObject);

    /* 6. and 7. The device and its Win32 name. */
    Status = CreateRangeDevice(DriverObject, &DeviceObject);
    if (!NT_SUCCESS(Status)) {
        goto ReleaseResources;
    }
    Status = CreateWin32Name(DriverObject, DeviceObject);
    if (!NT_SUCCESS(Status)) {
        goto ReleaseResources;
    }

    /* 9. The record, complete before the first request can arrive. */
    FillPortRangeExtension(DeviceObject, &Startup);
    return STATUS_SUCCESS;

    /* 8. Failure after the claim, then after the mapping. */
ReleaseResources:
    ReleaseClaim(DriverObject);
ReleaseMapping:
    UnmapRange(&Startup);
    return Status;
}

/* Undoes a successful start: mapping, claim, Win32 name, device. */
VOID NTAPI UnloadDriver(PDRIVER_OBJECT DriverObject) {
    PDEVICE_OBJECT DeviceObject = DriverObject->DeviceObject;
    PortRangeExtension* Range = NULL;
    UNICODE_STRING LinkName;

    if (DeviceObject != NULL) {
        Range = (PortRangeExtension*)DeviceObject->DeviceExtension;
    }

    if (Range != NULL && Range->MemoryMapped) {
        MmUnmapIoSpace((PVOID)Range->AccessBase, Range->Length);
    }

    ReleaseClaim(DriverObject);

    RtlInitUnicodeString(&LinkName, ZELLMARK_LINK_NAME_W);
    IoDeleteSymbolicLink(&LinkName);

    if (Range != NULL) {
        IoDeleteDevice(Range->DeviceObject);
    }
}

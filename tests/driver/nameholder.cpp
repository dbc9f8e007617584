// A small driver of the tests that takes one of Zellmark's names before
// Zellmark starts: the device name (HOLD_DEVICE_NAME) or the Win32 link
// (HOLD_LINK_NAME), so that the collision paths of Zellmark's start run.
#include <ntddk.h>

#if defined(HOLD_DEVICE_NAME)
static const WCHAR HeldDeviceName[] = L"\\Device\\Zellmark0";
#else
static const WCHAR HeldDeviceName[] = L"\\Device\\NameHolder0";
static const WCHAR HeldLinkName[] = L"\\DosDevices\\ZellmarkDevice";
#endif

static VOID NTAPI HolderUnload(PDRIVER_OBJECT DriverObject) {
#if !defined(HOLD_DEVICE_NAME)
    UNICODE_STRING LinkName;
    RtlInitUnicodeString(&LinkName, HeldLinkName);
    IoDeleteSymbolicLink(&LinkName);
#endif
    IoDeleteDevice(DriverObject->DeviceObject);
}

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    UNICODE_STRING DeviceName;
    PDEVICE_OBJECT DeviceObject;
    NTSTATUS Status;

    (void)RegistryPath;
    RtlInitUnicodeString(&DeviceName, HeldDeviceName);
    Status =
        IoCreateDevice(DriverObject, 0, &DeviceName, FILE_DEVICE_UNKNOWN, 0, FALSE, &DeviceObject);
    if (!NT_SUCCESS(Status)) {
        return Status;
    }
#if !defined(HOLD_DEVICE_NAME)
    UNICODE_STRING LinkName;
    RtlInitUnicodeString(&LinkName, HeldLinkName);
    Status = IoCreateSymbolicLink(&LinkName, &DeviceName);
    if (!NT_SUCCESS(Status)) {
        IoDeleteDevice(DeviceObject);
        return Status;
    }
#endif
    DriverObject->DriverUnload = HolderUnload;
    return STATUS_SUCCESS;
}

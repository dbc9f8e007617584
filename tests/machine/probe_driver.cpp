// A small driver for the machine's tests: one exclusive device
// "\Device\MachineProbe0" with the Win32 name "\\.\MachineProbe". It echoes
// input, sleeps inside its dispatch routine to show concurrent requests,
// and counts creates and closes.
#include <ntddk.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "probe_driver.h"

namespace {

std::atomic<uint32_t> gCreates{0};
std::atomic<uint32_t> gCloses{0};
// Sleeping requests raise this and lower it again; gMostInside keeps the highest value it reached.
// Both are atomic because dispatch calls can overlap.
std::atomic<int32_t> gInside{0};
std::atomic<int32_t> gMostInside{0};

PDEVICE_OBJECT gDevice = nullptr;

// The result points at `text` without copying it, so the text must outlive it; the callers pass
// literals.
UNICODE_STRING Name(const wchar_t* text) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, text);
    return name;
}

// PROBE_CODE leaves the low two bits zero, which is METHOD_BUFFERED: input and output share
// SystemBuffer, so input must be read before output is written.
NTSTATUS Control(PIRP irp, PIO_STACK_LOCATION stack) {
    auto* buffer = static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer);
    ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
        case PROBE_ECHO:
            // No copy is needed, as the input already lies where the output is taken from. With 10
            // bytes in and room for 4, 4 go back.
            irp->IoStatus.Information = in < out ? in : out;
            return STATUS_SUCCESS;
        case PROBE_SLEEP: {
            if (in < 4) {
                return STATUS_BUFFER_TOO_SMALL;
            }
            // Little-endian: bytes E8 03 00 00 give 1000 ms.
            uint32_t ms = buffer[0] | (buffer[1] << 8) | (buffer[2] << 16) | (buffer[3] << 24);
            int32_t inside = ++gInside;
            int32_t most = gMostInside;
            // A failed exchange reloads `most`, so the loop ends once this count is stored or
            // another thread has stored one at least as high.
            while (inside > most && !gMostInside.compare_exchange_weak(most, inside)) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            --gInside;
            return STATUS_SUCCESS;
        }
        case PROBE_STATISTICS: {
            if (out < sizeof(ProbeStatistics)) {
                return STATUS_BUFFER_TOO_SMALL;
            }
            ProbeStatistics statistics{gCreates, gCloses, gMostInside};
            __builtin_memcpy(buffer, &statistics, sizeof(statistics));
            irp->IoStatus.Information = sizeof(statistics);
            return STATUS_SUCCESS;
        }
        default:
            return STATUS_INVALID_DEVICE_REQUEST;
    }
}

NTSTATUS Dispatch(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // Requests that return no data, failed ones included, report zero bytes; Control overwrites
    // this on success.
    irp->IoStatus.Information = 0;
    NTSTATUS status = STATUS_SUCCESS;
    switch (stack->MajorFunction) {
        case IRP_MJ_CREATE:
            gCreates++;
            break;
        case IRP_MJ_CLOSE:
            gCloses++;
            break;
        case IRP_MJ_DEVICE_CONTROL:
            status = Control(irp, stack);
            break;
        default:
            status = STATUS_NOT_IMPLEMENTED;
    }
    irp->IoStatus.Status = status;
    // The IRP may be gone once completed, so the return below uses the local status.
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

VOID Unload(PDRIVER_OBJECT) {
    UNICODE_STRING link = Name(PROBE_LINK_NAME);
    IoDeleteSymbolicLink(&link);
    IoDeleteDevice(gDevice);
}

} // namespace

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    UNICODE_STRING device = Name(PROBE_DEVICE_NAME);
    UNICODE_STRING link = Name(PROBE_LINK_NAME);
    // The device type 0x8000 matches the upper half of the PROBE_CODE values.
    NTSTATUS status = IoCreateDevice(driver, 0, &device, 0x8000, 0, TRUE, &gDevice);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = IoCreateSymbolicLink(&link, &device);
    if (!NT_SUCCESS(status)) {
        // Unload is not called when DriverEntry fails, so the device is removed here.
        IoDeleteDevice(gDevice);
        return status;
    }
    driver->MajorFunction[IRP_MJ_CREATE] = Dispatch;
    driver->MajorFunction[IRP_MJ_CLOSE] = Dispatch;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = Dispatch;
    driver->DriverUnload = Unload;
    // gInside needs no reset, since each sleep undoes its own increment.
    gCreates = 0;
    gCloses = 0;
    gMostInside = 0;
    return STATUS_SUCCESS;
}

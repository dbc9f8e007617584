// Requests (io/irp.cpp): admission into a running driver, the IRP of one
// request and the call of the dispatch routine.
#pragma once

#include <ntddk.h>

#include <cstdint>

#include "driver_record.h"
#include "io/device.h"
#include "io/file.h"
#include "ntsim/kernel.h"
#include "thread.h"

namespace ntsim {

// AdmitRequest lets one request into the driver behind the device; false
// when the driver does not run (not yet started, unloading) or the device
// is gone. Every admitted request ends with EndRequest; WaitUntilIdle waits
// for the last one.
bool AdmitRequest(DeviceRecord& device);
void EndRequest(DriverRecord& driver);
void WaitUntilIdle(DriverRecord& driver);
void PrepareFrame(IrpFrame& frame, DeviceRecord& device, File* file, UCHAR major);
// Hands a prepared request to the driver's dispatch routine and checks what
// came back. The result is the status the caller sees.
NTSTATUS CallDriver(Kernel::State& state, DeviceRecord& device, IrpFrame& frame,
                    uint32_t outputLength);
// The default dispatch routine: what a driver did not register is refused.
NTSTATUS NTAPI InvalidDeviceRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp);

} // namespace ntsim

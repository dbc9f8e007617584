// Requests: admission into a running driver, the IRP of one request, the
// call of the dispatch routine with the checks of what it did, and request
// completion.
#include "io/irp.h"

#include "driver_strings.h"
#include "io/device.h"
#include "io/file.h"
#include "ntsim/text.h"
#include "state.h"
#include "thread.h"
#include "verifier.h"

#include <cstdio>
#include <cstring>

namespace ntsim {

namespace {

// Carries one request at a time through a driver, on the calling thread. A caller first gets
// admission, prepares a frame, calls the driver and then ends the request; the count in between is
// what an unload waits on. While the dispatch routine runs, the thread's context points to the
// frame, and IoCompleteRequest records completions there. CallDriver afterwards compares that
// record with the returned status, reports mismatches as violations and settles the final status.
constexpr NTSTATUS kStatusPending = 0x00000103;

const char* MajorName(UCHAR major) {
    switch (major) {
        case IRP_MJ_CREATE:
            return "IRP_MJ_CREATE";
        case IRP_MJ_CLOSE:
            return "IRP_MJ_CLOSE";
        case IRP_MJ_DEVICE_CONTROL:
            return "IRP_MJ_DEVICE_CONTROL";
        default:
            return "IRP_MJ_?";
    }
}

} // namespace

size_t ShardedCount::ShardOfThread() {
    static std::atomic<size_t> nextShard{0};
    // Each thread draws its shard once, in turn, and keeps it, which spreads threads over the
    // shards; after kShards threads the numbers repeat.
    thread_local size_t shard = nextShard.fetch_add(1, std::memory_order_relaxed) % kShards;
    return shard;
}

void EndRequest(DriverRecord& driver) {
    driver.inFlight.Add(-1);
    if (driver.unloading.load()) {
        // Notifying under the mutex closes the gap between the waiter's check of the count and its
        // sleep; without it the last wake-up could be lost.
        std::lock_guard lock(driver.idleMutex);
        driver.idle.notify_all();
    }
}

bool AdmitRequest(DeviceRecord& device) {
    DriverRecord& driver = *device.driver;
    // Counting comes before the flags are read: an unload that sets its flag and then sums either
    // sees this request or is seen by it. The reverse order would let a request slip in unnoticed.
    driver.inFlight.Add(1);
    if (!driver.started.load() || driver.unloading.load() || device.deleted.load()) {
        EndRequest(driver);
        return false;
    }
    return true;
}

// The unloading flag must be set before this call, since EndRequest notifies only when it sees
// that flag.
void WaitUntilIdle(DriverRecord& driver) {
    std::unique_lock lock(driver.idleMutex);
    driver.idle.wait(lock, [&] { return driver.inFlight.Sum() == 0; });
}

void PrepareFrame(IrpFrame& frame, DeviceRecord& device, File* file, UCHAR major) {
    // Also resets the completion count, which CallDriver needs to start at zero.
    std::memset(&frame, 0, sizeof frame);
    frame.irp.Type = 6;
    frame.irp.Size = sizeof(IRP);
    frame.irp.StackCount = 1;
    frame.irp.CurrentLocation = 1;
    // A driver that completes the request without setting a status leaves this value, which
    // CallDriver turns into a failure.
    frame.irp.IoStatus.Status = kStatusPending;
    frame.irp.Tail.Overlay.CurrentStackLocation = &frame.stack;
    frame.stack.MajorFunction = major;
    frame.stack.DeviceObject = device.object;
    frame.stack.FileObject = file;
}

// Does no admission of its own, so callers must hold a successful AdmitRequest until it returns.
NTSTATUS CallDriver(Kernel::State& state, DeviceRecord& device, IrpFrame& frame,
                    uint32_t outputLength) {
    DriverRecord& driver = *device.driver;
    UCHAR major = frame.stack.MajorFunction;
    PDRIVER_DISPATCH routine = driver.object.MajorFunction[major];
    if (routine == nullptr) {
        routine = InvalidDeviceRequest;
    }
    NTSTATUS returned;
    {
        DriverScope scope(&driver, major == IRP_MJ_DEVICE_CONTROL, &frame);
        returned = routine(device.object, &frame.irp);
    }

    // Checked only for successful device controls: 12 bytes reported for an 8-byte output buffer
    // is a violation, whereas an error status is exempt.
    bool overReported = major == IRP_MJ_DEVICE_CONTROL && frame.completions > 0 &&
                        NT_SUCCESS(frame.completedStatus) &&
                        frame.irp.IoStatus.Information > outputLength;
    bool statusDiffers = frame.completions > 0 && returned != frame.completedStatus;
    if (frame.completions != 1 || statusDiffers || overReported) {
        // Only a misbehaving driver pays for the words.
        std::string what = driver.name + ": " + MajorName(major) + " request";
        if (major == IRP_MJ_DEVICE_CONTROL) {
            what += " " + HexWord(frame.stack.Parameters.DeviceIoControl.IoControlCode);
        }
        if (frame.completions == 0) {
            AddViolation(state,
                         what + " returned " + HexWord(returned) + " without being completed");
        } else if (frame.completions > 1) {
            AddViolation(state,
                         what + " was completed " + std::to_string(frame.completions) + " times");
        }
        if (statusDiffers) {
            AddViolation(state, what + " returned " + HexWord(returned) + " but completed with " +
                                    HexWord(frame.completedStatus));
        }
        if (overReported) {
            AddViolation(state,
                         what + " reported " + std::to_string(frame.irp.IoStatus.Information) +
                             " bytes for an output buffer of " + std::to_string(outputLength));
        }
    }

    // The status of the first completion wins over the returned one; the return value counts only
    // if the driver never completed the request.
    NTSTATUS status = frame.completions > 0 ? frame.completedStatus : returned;
    if (status == kStatusPending) {
        // No request stays pending on this machine.
        status = STATUS_UNSUCCESSFUL;
    }
    return status;
}

} // namespace ntsim

using namespace ntsim;

NTKERNELAPI VOID NTAPI IoCompleteRequest(PIRP Irp, CCHAR) {
    ThreadContext& thread = CurrentThread();
    // Only the request this thread is currently handling can be completed, so a completion from
    // another thread is reported and not counted.
    if (thread.frame == nullptr || &thread.frame->irp != Irp) {
        if (Kernel::State* state = KernelAccess::Current()) {
            AddViolation(*state, DriverNameOf(thread.driver) +
                                     ": IoCompleteRequest of a request that it is not handling");
        }
        return;
    }
    // Later completions only raise the count, so the first status stands and CallDriver can report
    // how many there were.
    if (thread.frame->completions++ == 0) {
        thread.frame->completedStatus = Irp->IoStatus.Status;
    }
}

// Stands in for a missing dispatch routine and completes the request like a driver would, so it
// passes CallDriver's checks.
NTSTATUS NTAPI ntsim::InvalidDeviceRequest(PDEVICE_OBJECT, PIRP Irp) {
    Irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

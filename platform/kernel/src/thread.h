// The driver that the calling thread is inside, and the request it holds
// (kernel.cpp): what the verifier and the gate judge a call by.
#pragma once

#include <ntddk.h>

#include <memory>

#include "driver_record.h"
#include "ntsim/kernel.h"

namespace ntsim {

// The context of the thread that is inside a driver.
struct ThreadContext {
    DriverRecord* driver = nullptr;
    bool inDeviceControl = false;
    struct IrpFrame* frame = nullptr;
};

ThreadContext& CurrentThread();

// Sets the calling driver for a scope and restores the previous one.
class DriverScope {
public:
    DriverScope(DriverRecord* driver, bool deviceControl, IrpFrame* frame);
    ~DriverScope();
    DriverScope(const DriverScope&) = delete;
    DriverScope& operator=(const DriverScope&) = delete;

private:
    ThreadContext saved_;
};

// A request while the driver holds it: the IRP, its one stack location and
// what the verifier saw of its completion.
struct IrpFrame {
    IRP irp;
    IO_STACK_LOCATION stack;
    int completions;
    NTSTATUS completedStatus;
};

// The calling driver's record, or null outside any driver (kernel mutex held).
std::shared_ptr<DriverRecord> CallingDriver(Kernel::State& state);

} // namespace ntsim

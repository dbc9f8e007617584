// The machine's kernel: booting and shutting down, the one Kernel of the
// process, and the per-thread context of the driver being called.
#include "thread.h"

#include "io/errorlog.h"
#include "io/irp.h"
#include "io/resource.h"
#include "mappings.h"
#include "pool.h"
#include "state.h"
#include "teardown.h"
#include "verifier.h"

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>

namespace ntsim {

namespace {

// Null outside the lifetime of a Kernel: the constructor sets it as its last step and the
// destructor clears it as its last.
std::atomic<Kernel*> currentKernel{nullptr};
thread_local ThreadContext threadContext;

} // namespace

ThreadContext& CurrentThread() {
    return threadContext;
}

// The previous context is copied whole before it is overwritten, so scopes nest: when an inner one
// ends, the outer driver is the calling one again. A scope must end on the thread that began it,
// because the context is thread-local.
DriverScope::DriverScope(DriverRecord* driver, bool deviceControl, IrpFrame* frame)
    : saved_(threadContext) {
    threadContext.driver = driver;
    threadContext.inDeviceControl = deviceControl;
    threadContext.frame = frame;
}

DriverScope::~DriverScope() {
    threadContext = saved_;
}

// Turns the thread's raw pointer into a shared one through the address of the embedded driver
// object; null also when that object is no longer registered.
std::shared_ptr<DriverRecord> CallingDriver(Kernel::State& state) {
    DriverRecord* driver = CurrentThread().driver;
    if (driver == nullptr) {
        return nullptr;
    }
    auto it = state.driverObjects.find(&driver->object);
    return it != state.driverObjects.end() ? it->second : nullptr;
}

Kernel::Kernel(BoardDescription board) : state_(std::make_unique<State>(std::move(board))) {
    state_->kernel = this;
    ReserveMappingRegion(*state_);

    // The keys every NT machine has.
    for (const char* key :
         {"\\Registry\\Machine\\HARDWARE\\DESCRIPTION\\System", "\\Registry\\Machine\\SOFTWARE",
          "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\System"}) {
        state_->registry.CreateKey(key);
    }

    // The claims of drivers outside the machine's own, such as the serial port's.
    RecordForeignClaims(*state_);

    // Published last, so that KernelAccess::Current never hands out a state that is still being
    // set up.
    Kernel* expected = nullptr;
    if (!currentKernel.compare_exchange_strong(expected, this)) {
        std::fprintf(stderr, "ntsim: a second Kernel was booted while another one lives\n");
        std::abort();
    }
}

Kernel::~Kernel() {
    // The copies keep the records alive and leave the mutex free while the unload routines run and
    // drivers are torn down.
    std::vector<std::shared_ptr<DriverRecord>> drivers;
    {
        std::lock_guard lock(state_->mutex);
        for (const auto& [name, driver] : state_->drivers) {
            drivers.push_back(driver);
        }
    }
    for (const auto& driver : drivers) {
        // New requests are refused before the wait; otherwise the count of requests inside might
        // not settle at zero.
        driver->unloading = true;
        WaitUntilIdle(*driver);
        if (driver->object.DriverUnload != nullptr) {
            RecordCall(*state_, driver.get(), "DriverUnload");
            DriverScope scope(driver.get(), false, nullptr);
            driver->object.DriverUnload(&driver->object);
        }
        TearDownDriver(*state_, driver, "shutdown", false);
        // The image goes last, since the unload routine is code inside it.
        dlclose(driver->image);
    }
    FreeAllPool(*state_);
    FreeAllErrorLogEntries(*state_);
    FreeMappingRegion(*state_);
    currentKernel = nullptr;
}

Kernel* Kernel::Current() {
    return currentKernel.load();
}

Registry& Kernel::registry() {
    return state_->registry;
}

Board& Kernel::board() {
    return state_->board;
}

EventLog& Kernel::eventLog() {
    return state_->eventLog;
}

} // namespace ntsim

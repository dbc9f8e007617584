// Teardown of a driver that is gone: after a failed start, an unload or at
// shutdown, each module takes back what the driver still holds, and the
// verifier hears of every leftover of a start or an unload.
#include "teardown.h"

#include "io/device.h"
#include "io/errorlog.h"
#include "io/resource.h"
#include "mappings.h"
#include "namespace.h"
#include "ntsim/text.h"
#include "pool.h"
#include "state.h"
#include "verifier.h"

namespace ntsim {

void TearDownDriver(Kernel::State& state, const std::shared_ptr<DriverRecord>& driver,
                    const std::string& when, bool report) {
    std::vector<std::string> left;
    {
        std::lock_guard lock(state.mutex);
        ReleaseDevicesOf(state, driver, &left);
        ReleaseNamesOf(state, driver, &left);
        driver->object.DeviceObject = nullptr;
        ReleaseClaimsOf(state, driver, &left);
        ReleaseErrorLogEntriesOf(state, driver, &left);
        state.driverObjects.erase(&driver->object);
        state.drivers.erase(AsciiLower(driver->name));
    }
    ReleasePoolOf(state, driver.get(), &left);
    ReleaseMappingsOf(state, driver.get(), &left);

    if (report) {
        for (const std::string& thing : left) {
            AddViolation(state, driver->name + ": " + thing + " was left after " + when);
        }
    }
}

} // namespace ntsim

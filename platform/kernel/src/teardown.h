// Teardown of a gone driver (teardown.cpp).
#pragma once

#include <memory>
#include <string>

#include "driver_record.h"
#include "ntsim/kernel.h"

namespace ntsim {

// Takes away everything a driver still holds once it is gone, after a
// failed start or an unload; each module takes back its own (Release...Of).
// `when` names the moment for the verifier's findings; `report` false at
// shutdown, where leftovers are no fault.
void TearDownDriver(Kernel::State& state, const std::shared_ptr<DriverRecord>& driver,
                    const std::string& when, bool report);

} // namespace ntsim

// The verifier's findings and each driver's log of calls (verifier.cpp),
// and fault injection (faults.cpp).
#pragma once

#include <string>

#include "driver_record.h"
#include "ntsim/kernel.h"

namespace ntsim {

void AddViolation(Kernel::State& state, const std::string& sentence);
// Adds a line to the call log of the driver (nothing outside any driver);
// StartCallLog begins the log of a new load.
void RecordCall(Kernel::State& state, const DriverRecord* driver, const std::string& call);
void StartCallLog(Kernel::State& state, const DriverRecord& driver);
// True when the injected fault for this service fires on this call.
bool FaultFires(Kernel::State& state, Fault service);

} // namespace ntsim

// Loaded drivers by name (loader.cpp).
#pragma once

#include <memory>
#include <string>

#include "driver_record.h"
#include "ntsim/kernel.h"

namespace ntsim {

// The loaded driver of that name (kernel mutex held).
std::shared_ptr<DriverRecord> FindDriver(const Kernel::State& state, const std::string& name);

} // namespace ntsim

// Error-log entries that drivers allocated and not yet wrote (io/errorlog.cpp).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "driver_record.h"
#include "ntsim/kernel.h"

namespace ntsim {

struct ErrorLogBlock {
    size_t size;
    std::shared_ptr<DriverRecord> driver;
    std::string ioObjectName;
};

// Takes back the entries of a gone driver (kernel mutex held); at
// shutdown, what no driver owns any more.
void ReleaseErrorLogEntriesOf(Kernel::State& state, const std::shared_ptr<DriverRecord>& driver,
                              std::vector<std::string>* left);
void FreeAllErrorLogEntries(Kernel::State& state);

} // namespace ntsim

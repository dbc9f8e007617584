// NT statuses as the Win32 errors that programs see.
#pragma once

#include <cstdint>

namespace ntsim::server {

// NT status to Win32 error, as NT maps them.
uint32_t Win32ErrorFromStatus(int32_t status);

} // namespace ntsim::server

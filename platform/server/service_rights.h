// The access rights of the service control manager and of services, as
// NT's: the specific rights of each, what the generic rights map to, and
// what a limited user may have.
#pragma once

#include <cstdint>

#include "ntsim/platform.h"

namespace ntsim::server {

constexpr uint32_t kManagerConnect = 0x0001;
constexpr uint32_t kManagerCreateService = 0x0002;
constexpr uint32_t kManagerEnumerate = 0x0004;
constexpr uint32_t kManagerLock = 0x0008;
constexpr uint32_t kManagerQueryLock = 0x0010;
constexpr uint32_t kManagerModifyBootConfig = 0x0020;
constexpr uint32_t kManagerAllAccess = 0xF003F;

constexpr uint32_t kServiceQueryConfig = 0x0001;
constexpr uint32_t kServiceChangeConfig = 0x0002;
constexpr uint32_t kServiceQueryStatus = 0x0004;
constexpr uint32_t kServiceEnumerateDependents = 0x0008;
constexpr uint32_t kServiceStart = 0x0010;
constexpr uint32_t kServiceStop = 0x0020;
constexpr uint32_t kServicePauseContinue = 0x0040;
constexpr uint32_t kServiceInterrogate = 0x0080;
constexpr uint32_t kServiceUserDefinedControl = 0x0100;
constexpr uint32_t kServiceAllAccess = 0xF01FF;

// What a limited user may do, as NT's default security gives interactive users.
constexpr uint32_t kLimitedManagerRights =
    kManagerConnect | kManagerEnumerate | kManagerQueryLock | kReadControl;
constexpr uint32_t kLimitedServiceRights = kServiceQueryConfig | kServiceQueryStatus |
                                           kServiceEnumerateDependents | kServiceInterrogate |
                                           kServiceUserDefinedControl | kReadControl;

// The rights an open asks for, generic rights mapped as NT maps them; a
// manager's open always has SC_MANAGER_CONNECT.
uint32_t ManagerRights(uint32_t requested);
uint32_t ServiceRights(uint32_t requested);

} // namespace ntsim::server

// The generic rights of the service control manager and of services, as
// NT maps them.
#include "service_rights.h"

namespace ntsim::server {

// Turns the access mask of an open into specific rights. The four generic bits are stripped first,
// each one that was set then adds its group, and bits that were already specific pass through
// untouched. ServiceRights follows the same path with the service groups, but adds no right of its
// own.
uint32_t ManagerRights(uint32_t requested) {
    uint32_t rights = requested & ~(kGenericRead | kGenericWrite | kGenericExecute | kGenericAll);
    if (requested & kGenericRead) {
        rights |= kManagerEnumerate | kManagerQueryLock | kReadControl;
    }
    if (requested & kGenericWrite) {
        rights |= kManagerCreateService | kManagerModifyBootConfig | kReadControl;
    }
    if (requested & kGenericExecute) {
        rights |= kManagerConnect | kManagerLock | kReadControl;
    }
    if (requested & kGenericAll) {
        rights |= kManagerAllAccess;
    }
    return rights | kManagerConnect;
}

// A request of 0 stays 0 here, and kGenericWrite alone gives kServiceChangeConfig | kReadControl.
// The callers compare the result with the limited masks.
uint32_t ServiceRights(uint32_t requested) {
    uint32_t rights = requested & ~(kGenericRead | kGenericWrite | kGenericExecute | kGenericAll);
    if (requested & kGenericRead) {
        rights |= kServiceQueryConfig | kServiceQueryStatus | kServiceInterrogate |
                  kServiceEnumerateDependents | kReadControl;
    }
    if (requested & kGenericWrite) {
        rights |= kServiceChangeConfig | kReadControl;
    }
    if (requested & kGenericExecute) {
        rights |= kServiceStart | kServiceStop | kServicePauseContinue |
                  kServiceUserDefinedControl | kReadControl;
    }
    if (requested & kGenericAll) {
        rights |= kServiceAllAccess;
    }
    return rights;
}

} // namespace ntsim::server

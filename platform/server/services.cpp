// The service control manager. Its database is the registry key
// HKLM\SYSTEM\CurrentControlSet\Services: one subkey per service with Type,
// Start, ErrorControl, ImagePath and DisplayName. Starting a kernel driver
// loads its image into the kernel; stopping it unloads it. A service that
// is deleted while a handle to it is open or while its driver runs is only
// marked (DeleteFlag, as on NT) and goes when both are gone. Like NT's,
// it works on its database as the system: a key that refuses writes to the
// programs does not keep it from creating, marking or removing a service.
#include <sys/stat.h>

#include <map>

#include "services.h"

#include "handles.h"
#include "ntsim/errors.h"
#include "ntsim/kernel.h"
#include "ntsim/paths.h"
#include "ntsim/platform.h"
#include "ntsim/server/machine.h"
#include "ntsim/text.h"
#include "registry.h"
#include "service_rights.h"
#include "statusmap.h"

namespace ntsim::server {

namespace {

// Answers the requests on services and runs their drivers. A request on a service turns a handle
// into a stored name, checks the handle's rights, and then reads or writes the registry key of
// that name. Whether a service runs is asked of the kernel, while open counts and last start
// results live in the ServiceTable under lower-case names. Its mutex is held across each check and
// the change that follows, and it must be recursive, since closing a service object inside
// InsertService locks it again. Deleting first sets a mark; DeleteIfUnused, called after each
// event that may free a service, does the removal.
constexpr uint32_t kControlStop = 1;
constexpr uint32_t kControlPause = 2;
constexpr uint32_t kControlContinue = 3;
constexpr uint32_t kControlInterrogate = 4;
constexpr uint32_t kStateStopped = 1;
constexpr uint32_t kStateRunning = 4;
constexpr uint32_t kAcceptStop = 1;

ServiceTable& Services() {
    return TheMachine().services();
}

std::string ServiceKey(const std::string& name) {
    return std::string(kServicesKey) + "\\" + name;
}

// Looks at the size only, not at the value's type, and uses the first four bytes. The empty result
// lets each caller choose what a missing value means.
std::optional<uint32_t> DwordValue(const std::string& key, const std::string& name) {
    auto value = TheMachine().kernel().registry().QueryValue(key, name);
    if (!value || value->data.size() < 4) {
        return std::nullopt;
    }
    return UnpackDword(value->data.data());
}

// A missing value and an empty one look the same to the caller; StartDriver relies on this for its
// default image path.
std::string TextValue(const std::string& key, const std::string& name) {
    auto value = TheMachine().kernel().registry().QueryValue(key, name);
    return value ? UnpackText(value->data) : std::string();
}

// The length counts bytes, from 1 to 256. A backslash must be refused because ServiceKey appends
// the name to a path: "a\b" would reach a key below the service a.
bool ValidServiceName(const std::string& name) {
    if (name.empty() || name.size() > 256) {
        return false;
    }
    for (char c : name) {
        if (c == '\\' || c == '/' || c == '\0') {
            return false;
        }
    }
    return true;
}

// The subkey of the Services key by that name, in its stored case, or "".
std::string StoredKeyName(const std::string& name) {
    return TheMachine().kernel().registry().StoredName(kServicesKey, name).value_or("");
}

// The service's name as the database keeps it, or "" when there is none. A
// subkey without a Type (made by writing a value below it first) is no
// service, as NT's service control manager sees it.
std::string StoredName(const std::string& name) {
    std::string stored = StoredKeyName(name);
    if (stored.empty() ||
        !TheMachine().kernel().registry().QueryValue(ServiceKey(stored), "Type")) {
        return "";
    }
    return stored;
}

// A missing flag counts as not marked, and so does a missing key, so this also works for a service
// that has just gone.
bool MarkedForDelete(const std::string& name) {
    return DwordValue(ServiceKey(name), "DeleteFlag").value_or(0) != 0;
}

bool Running(const std::string& name) {
    return TheMachine().kernel().IsDriverLoaded(name);
}

// Removes a service marked for delete once no handle and no driver remain.
void DeleteIfUnused(const std::string& name) {
    if (!MarkedForDelete(name) || Running(name) || Services().openHandles[AsciiLower(name)] > 0) {
        return;
    }
    DeleteKeyTree(ServiceKey(name));
    Services().openHandles.erase(AsciiLower(name));
    Services().lastResults.erase(AsciiLower(name));
}

// An open of the service control manager.
class ManagerObject : public Object {
public:
    static constexpr Type kType = Type::ServiceManager;
    explicit ManagerObject(uint32_t access) : Object(kType, access) {}
    bool ClosedBy(uint32_t closeKind) const override {
        return closeKind == protocol::kCloseService;
    }
};

// An open of a service. While one is open, a service marked for delete stays.
class ServiceObject : public Object {
public:
    static constexpr Type kType = Type::Service;
    ServiceObject(std::string name, uint32_t access)
        : Object(kType, access), name(std::move(name)) {}
    bool ClosedBy(uint32_t closeKind) const override {
        return closeKind == protocol::kCloseService;
    }
    // Gives back the count that InsertService took, so a ServiceObject made without that count
    // would release another handle's share.
    void Close() override { ReleaseService(TheMachine(), name); }

    const std::string name; // as the database keeps it
};
using ServiceRef = std::shared_ptr<ServiceObject>;

// The caller's service handle, with `needed` rights, of a service that
// still exists.
uint32_t GetService(Caller& caller, uint32_t handle, uint32_t needed, ServiceRef* service) {
    if (uint32_t result = GetHandleObject(caller, handle, needed, service)) {
        return result;
    }
    // The handle holds only a name, not the key, so the key can have been removed through the
    // registry since the open.
    if (!TheMachine().kernel().registry().KeyExists(ServiceKey((*service)->name))) {
        return kErrorServiceDoesNotExist;
    }
    return kErrorSuccess;
}

// As GetService, of a service that is not marked for deletion.
uint32_t GetUnmarkedService(Caller& caller, uint32_t handle, uint32_t needed, ServiceRef* service) {
    if (uint32_t result = GetService(caller, handle, needed, service)) {
        return result;
    }
    return MarkedForDelete((*service)->name) ? kErrorServiceMarkedForDelete : kErrorSuccess;
}

// Called with the table's lock held.
uint32_t InsertService(Caller& caller, const std::string& name, uint32_t access,
                       protocol::HandleReply& reply) {
    // Counted before the handle is made, because a failed insert runs Close, which takes one off
    // again.
    Services().openHandles[AsciiLower(name)]++;
    // A full table closes the object again, which gives the count back.
    return InsertHandle(caller, std::make_shared<ServiceObject>(name, access), &reply.handle);
}

// The exit code of a stopped service is the result of its last start. After a start that failed
// with kErrorFileNotFound, the state is kStateStopped and win32ExitCode holds that error; a
// service with no recorded start shows 0.
void FillStatus(const std::string& name, protocol::ServiceStatus& status) {
    status.serviceType = DwordValue(ServiceKey(name), "Type").value_or(kServiceKernelDriver);
    bool running = Running(name);
    status.currentState = running ? kStateRunning : kStateStopped;
    status.controlsAccepted = running ? kAcceptStop : 0;
    auto last = Services().lastResults.find(AsciiLower(name));
    status.win32ExitCode = running || last == Services().lastResults.end() ? 0 : last->second;
}

// Loads the driver of a service, as StartService and the boot do.
uint32_t StartDriver(const std::string& name) {
    std::string key = ServiceKey(name);
    uint32_t type = DwordValue(key, "Type").value_or(0);
    if (type != kServiceKernelDriver && type != kServiceFileSystemDriver) {
        return kErrorNotSupported; // the machine runs drivers only
    }
    if (Running(name)) {
        return kErrorServiceAlreadyRunning;
    }
    std::string image = TextValue(key, "ImagePath");
    if (image.empty()) {
        // A service foo without an ImagePath gets System32\drivers\foo.sys.
        image = "System32\\drivers\\" + name + ".sys";
    }
    auto hostPath = paths::HostPath(TheMachine().folder(), image, true);
    if (!hostPath) {
        return kErrorPathNotFound;
    }
    struct stat info;
    // A directory or device at that path counts as not found; only a regular file is handed to the
    // kernel.
    if (stat(hostPath->c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return kErrorFileNotFound;
    }
    // Loaded under the service's name, which is the name that Running and the later unload ask
    // for.
    Status status = TheMachine().kernel().LoadDriver(name, *hostPath, Widen(key));
    if (status < 0) {
        // The caller gets only an error number, so the kernel's explanation goes to the daemon's
        // error output.
        std::string why = TheMachine().kernel().LastLoadError();
        if (!why.empty()) {
            std::fprintf(stderr, "ntsimd: %s: %s\n", name.c_str(), why.c_str());
        }
    }
    return status < 0 ? Win32ErrorFromStatus(status) : 0;
}

} // namespace

// --- The machine's start and stop ----------------------------------------------

void StartBootDrivers(Machine& machine) {
    std::lock_guard lock(Services().mutex);
    Registry& registry = machine.kernel().registry();
    std::vector<std::pair<uint32_t, std::string>> starting;
    for (const auto& name : registry.Subkeys(kServicesKey)) {
        // The mark is kept in the registry, so a delete that was still waiting when the machine
        // last stopped is finished here, before anything can start.
        DeleteIfUnused(name);
        if (StoredName(name).empty() || MarkedForDelete(name)) {
            continue;
        }
        // Without a Start value the service counts as disabled and is left alone at boot.
        uint32_t start = DwordValue(ServiceKey(name), "Start").value_or(kServiceDisabled);
        if (start <= kServiceAutoStart) {
            starting.emplace_back(start, name);
        }
    }
    // Boot drivers first, then system, then automatic; in database order within each.
    std::stable_sort(starting.begin(), starting.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [start, name] : starting) {
        uint32_t result = StartDriver(name);
        // Recorded for failures too, so that a status query can tell why the driver is not
        // running. One failure does not keep the later drivers from starting.
        Services().lastResults[AsciiLower(name)] = result;
        if (result != 0 && result != kErrorServiceAlreadyRunning) {
            std::fprintf(stderr, "ntsimd: the driver %s did not start (error %u)\n", name.c_str(),
                         result);
        }
    }
}

void StopAllDrivers(Machine& machine) {
    std::lock_guard lock(Services().mutex);
    auto drivers = machine.kernel().Drivers();
    // Goes backwards through the kernel's list, so the driver listed last is unloaded first.
    for (auto it = drivers.rbegin(); it != drivers.rend(); ++it) {
        machine.kernel().UnloadDriver(it->name);
    }
    // Needs its own pass after the unloading, since a loaded driver keeps its marked service.
    // Services with open handles stay until ReleaseService.
    for (const auto& name : machine.kernel().registry().Subkeys(kServicesKey)) {
        DeleteIfUnused(name);
    }
}

void ReleaseService(Machine&, const std::string& name) {
    std::lock_guard lock(Services().mutex);
    auto& count = Services().openHandles[AsciiLower(name)];
    // The count never drops below zero. The reference must not be used after DeleteIfUnused, which
    // may erase the entry it points into.
    if (count > 0) {
        count--;
    }
    DeleteIfUnused(name);
}

// --- Requests ------------------------------------------------------------------

uint32_t ScOpenManager(Caller& caller, const protocol::ScOpenManagerRequest& request,
                       protocol::HandleReply& reply) {
    if (!request.machineName.empty() && request.machineName != "." &&
        request.machineName != "\\\\.") {
        return kErrorServerUnavailable; // no other machine is reachable
    }
    if (!request.databaseName.empty() && !EqualsNoCase(request.databaseName, "ServicesActive")) {
        return kErrorDatabaseDoesNotExist;
    }
    // Mapped before the check, so that a generic bit is judged by what it grants. For a limited
    // program kGenericRead passes, while kGenericWrite brings kManagerCreateService and is
    // refused.
    uint32_t rights = ManagerRights(request.access);
    if (caller.process.limited && (rights & ~kLimitedManagerRights) != 0) {
        return kErrorAccessDenied;
    }
    return InsertHandle(caller, std::make_shared<ManagerObject>(rights), &reply.handle);
}

uint32_t ScOpenService(Caller& caller, const protocol::ScOpenServiceRequest& request,
                       protocol::HandleReply& reply) {
    std::shared_ptr<ManagerObject> manager;
    // No particular right is needed: any open of the manager will do.
    if (uint32_t result = GetHandleObject(caller, request.manager, 0, &manager)) {
        return result;
    }
    if (!ValidServiceName(request.name)) {
        return kErrorInvalidName;
    }
    uint32_t rights = ServiceRights(request.access);
    std::lock_guard lock(Services().mutex);
    // From here on the stored spelling is used, whatever case the caller wrote. A service marked
    // for delete can still be opened, and that open then delays its removal.
    std::string name = StoredName(request.name);
    if (name.empty()) {
        return kErrorServiceDoesNotExist;
    }
    if (caller.process.limited && (rights & ~kLimitedServiceRights) != 0) {
        return kErrorAccessDenied;
    }
    return InsertService(caller, name, rights, reply);
}

uint32_t ScCreateService(Caller& caller, const protocol::ScCreateServiceRequest& request,
                         protocol::HandleReply& reply) {
    std::shared_ptr<ManagerObject> manager;
    if (uint32_t result =
            GetHandleObject(caller, request.manager, kManagerCreateService, &manager)) {
        return result;
    }
    if (!ValidServiceName(request.name)) {
        return kErrorInvalidName;
    }
    // An image path is required here, although StartDriver could do without one.
    if ((request.serviceType != kServiceKernelDriver &&
         request.serviceType != kServiceFileSystemDriver) ||
        request.startType > kServiceDisabled || request.errorControl > kServiceErrorCritical ||
        request.binaryPath.empty()) {
        return kErrorInvalidParameter;
    }
    std::string displayName = request.displayName.empty() ? request.name : request.displayName;

    std::lock_guard lock(Services().mutex);
    Registry& registry = TheMachine().kernel().registry();
    std::string existing = StoredName(request.name);
    // A marked service keeps its name taken until it is really gone; the separate error tells the
    // caller that waiting may help.
    if (!existing.empty()) {
        return MarkedForDelete(existing) ? kErrorServiceMarkedForDelete : kErrorServiceExists;
    }
    // A key of the system (the event log's) is taken, as by a service of its own.
    if (registry.HoldsKept(ServiceKey(request.name))) {
        return kErrorServiceExists;
    }
    // A display name must differ, in any case of letters, from the display names and the key names
    // of all other services: "Foo" is refused while a service foo exists.
    for (const auto& other : registry.Subkeys(kServicesKey)) {
        if (StoredName(other).empty()) {
            continue;
        }
        std::string otherDisplay = TextValue(ServiceKey(other), "DisplayName");
        if (EqualsNoCase(otherDisplay, displayName) || EqualsNoCase(other, displayName)) {
            return kErrorDuplicateServiceName;
        }
    }
    // A key that is no service yet (say, its Range0 was written first) becomes one.
    std::string keyName = StoredKeyName(request.name);
    // Remembered for the undo below, which may remove only a key that this request made.
    bool keyExisted = !keyName.empty();
    std::string name = keyExisted ? keyName : request.name;
    std::string key = ServiceKey(name);
    uint32_t result = keyExisted ? 0 : registry.CreateKey(key, nullptr, RegistryWriter::System);
    // The values as NT's service control manager writes them, in its order.
    const RegistryValue values[] = {
        {"Type", 4, PackDword(request.serviceType)},
        {"Start", 4, PackDword(request.startType)},
        {"ErrorControl", 4, PackDword(request.errorControl)},
        {"ImagePath", 2, PackText(request.binaryPath)},
        {"DisplayName", 1, PackText(displayName)},
    };
    for (const auto& value : values) {
        // Once creating the key or writing a value has failed, nothing more is written and the
        // first error is kept.
        if (result != 0) {
            break;
        }
        result = registry.SetValue(key, value, RegistryWriter::System);
    }
    if (result != 0) {
        // A key that was there before holds values that others wrote, so it is not deleted.
        if (!keyExisted) {
            DeleteKeyTree(key);
        }
        return result;
    }
    // A service whose key was removed through the registry never passed DeleteIfUnused, so an old
    // result may remain. The open count is left alone, because old handles will still give theirs
    // back.
    Services().lastResults.erase(AsciiLower(name));
    // The limited check of ScOpenService is not repeated: the manager handle had to carry
    // kManagerCreateService, which ScOpenManager does not grant to limited programs.
    return InsertService(caller, name, ServiceRights(request.access), reply);
}

uint32_t ScStartService(Caller& caller, const protocol::ScStartServiceRequest& request,
                        protocol::Empty&) {
    std::lock_guard lock(Services().mutex);
    ServiceRef service;
    if (uint32_t result = GetUnmarkedService(caller, request.service, kServiceStart, &service)) {
        return result;
    }
    // Checked before the start type, so a running service that was disabled meanwhile reports that
    // it runs. Returning here also leaves the recorded result as it is.
    if (Running(service->name)) {
        return kErrorServiceAlreadyRunning;
    }
    // A missing Start value reads as 0 here, so such a service can be started on request although
    // the boot passes over it.
    if (DwordValue(ServiceKey(service->name), "Start").value_or(0) == kServiceDisabled) {
        return kErrorServiceDisabled;
    }
    uint32_t result = StartDriver(service->name);
    Services().lastResults[AsciiLower(service->name)] = result;
    return result;
}

uint32_t ScControlService(Caller& caller, const protocol::ScControlServiceRequest& request,
                          protocol::ServiceStatus& status) {
    std::lock_guard lock(Services().mutex);
    uint32_t needed = 0;
    // Each control needs its own right, so the right is chosen before the handle is looked up.
    // Control 5 is an invalid parameter, while 200 is a user-defined control and goes on to the
    // handle check.
    switch (request.control) {
        case kControlStop:
            needed = kServiceStop;
            break;
        case kControlPause:
        case kControlContinue:
            needed = kServicePauseContinue;
            break;
        case kControlInterrogate:
            needed = kServiceInterrogate;
            break;
        default:
            if (request.control < 128 || request.control > 255) {
                return kErrorInvalidParameter;
            }
            needed = kServiceUserDefinedControl;
            break;
    }
    ServiceRef service;
    if (uint32_t result = GetService(caller, request.service, needed, &service)) {
        return result;
    }
    // Filled before the checks below, since an interrogate ends with exactly this status.
    FillStatus(service->name, status);
    if (!Running(service->name)) {
        return kErrorServiceNotActive;
    }
    if (request.control == kControlInterrogate) {
        return kErrorSuccess;
    }
    if (request.control != kControlStop) {
        return kErrorInvalidServiceControl; // drivers take no other control
    }
    Status unloaded = TheMachine().kernel().UnloadDriver(service->name);
    if (unloaded < 0) {
        // A driver without an unload routine cannot be stopped.
        return static_cast<uint32_t>(unloaded) == 0xC0000010u ? kErrorInvalidServiceControl
                                                              : Win32ErrorFromStatus(unloaded);
    }
    // After a successful stop the exit code reads 0. The status must be filled before
    // DeleteIfUnused, which may remove the key that the type is read from.
    Services().lastResults.erase(AsciiLower(service->name));
    FillStatus(service->name, status);
    DeleteIfUnused(service->name);
    return kErrorSuccess;
}

uint32_t ScDeleteService(Caller& caller, const protocol::ScDeleteServiceRequest& request,
                         protocol::Empty&) {
    std::lock_guard lock(Services().mutex);
    ServiceRef service;
    if (uint32_t result = GetUnmarkedService(caller, request.service, kDelete, &service)) {
        return result;
    }
    // Written to the registry rather than the table, so the mark outlives the machine's run.
    uint32_t result = TheMachine().kernel().registry().SetValue(
        ServiceKey(service->name), {"DeleteFlag", 4, PackDword(1)}, RegistryWriter::System);
    if (result != 0) {
        return result;
    }
    // The handle used for this request is normally still counted, so the key usually goes later,
    // when the last handle is closed.
    DeleteIfUnused(service->name);
    return kErrorSuccess;
}

uint32_t ScQueryStatus(Caller& caller, const protocol::ScQueryStatusRequest& request,
                       protocol::ServiceStatus& status) {
    std::lock_guard lock(Services().mutex);
    ServiceRef service;
    if (uint32_t result = GetService(caller, request.service, kServiceQueryStatus, &service)) {
        return result;
    }
    FillStatus(service->name, status);
    return kErrorSuccess;
}

uint32_t ScQueryConfig(Caller& caller, const protocol::ScQueryConfigRequest& request,
                       protocol::ServiceConfig& config) {
    std::lock_guard lock(Services().mutex);
    ServiceRef service;
    if (uint32_t result = GetService(caller, request.service, kServiceQueryConfig, &service)) {
        return result;
    }
    std::string key = ServiceKey(service->name);
    Registry& registry = TheMachine().kernel().registry();
    // A number stored in another form reads as 0, as the manager finds no DWORD.
    auto number = [&](const char* name) {
        auto value = registry.QueryValue(key, name);
        return value && value->type == 4 && value->data.size() == 4
                   ? UnpackDword(value->data.data())
                   : 0;
    };
    config.serviceType = number("Type");
    config.startType = number("Start");
    config.errorControl = number("ErrorControl");
    // Given as stored, so it is empty when StartDriver would fall back to its default path.
    config.binaryPath = TextValue(key, "ImagePath");
    config.displayName = TextValue(key, "DisplayName");
    return kErrorSuccess;
}

uint32_t ScChangeConfig(Caller& caller, const protocol::ScChangeConfigRequest& request,
                        protocol::Empty&) {
    const protocol::ServiceConfig& config = request.config;
    std::lock_guard lock(Services().mutex);
    ServiceRef service;
    if (uint32_t result = GetService(caller, request.service, kServiceChangeConfig, &service)) {
        return result;
    }
    constexpr uint32_t kNoChange = protocol::kServiceNoChange;
    // Each number is either kNoChange or within the range that ScCreateService accepts. All checks
    // come before the first write, so a refused request changes nothing.
    if ((config.serviceType != kNoChange && config.serviceType != kServiceKernelDriver &&
         config.serviceType != kServiceFileSystemDriver) ||
        (config.startType != kNoChange && config.startType > kServiceDisabled) ||
        (config.errorControl != kNoChange && config.errorControl > kServiceErrorCritical)) {
        return kErrorInvalidParameter;
    }
    if (MarkedForDelete(service->name)) {
        return kErrorServiceMarkedForDelete;
    }
    Registry& registry = TheMachine().kernel().registry();
    if (!config.displayName.empty()) {
        for (const auto& other : registry.Subkeys(kServicesKey)) {
            // The service itself is skipped, so it may keep its display name or use its own key
            // name as one.
            if (EqualsNoCase(other, service->name) || StoredName(other).empty()) {
                continue;
            }
            std::string otherDisplay = TextValue(ServiceKey(other), "DisplayName");
            if (EqualsNoCase(otherDisplay, config.displayName) ||
                EqualsNoCase(other, config.displayName)) {
                return kErrorDuplicateServiceName;
            }
        }
    }
    // The database is the manager's own: it writes as the system.
    std::vector<RegistryValue> values;
    if (config.serviceType != kNoChange) {
        values.push_back({"Type", 4, PackDword(config.serviceType)});
    }
    if (config.startType != kNoChange) {
        values.push_back({"Start", 4, PackDword(config.startType)});
    }
    if (config.errorControl != kNoChange) {
        values.push_back({"ErrorControl", 4, PackDword(config.errorControl)});
    }
    // An empty text means no change, so neither text can be cleared this way. A running driver is
    // not touched: StartDriver reads the new path at the next start.
    if (!config.binaryPath.empty()) {
        values.push_back({"ImagePath", 2, PackText(config.binaryPath)});
    }
    if (!config.displayName.empty()) {
        values.push_back({"DisplayName", 1, PackText(config.displayName)});
    }
    std::string key = ServiceKey(service->name);
    for (const auto& value : values) {
        if (uint32_t result = registry.SetValue(key, value, RegistryWriter::System)) {
            return result;
        }
    }
    return kErrorSuccess;
}

} // namespace ntsim::server

// The loader: a driver file is opened, its DriverEntry called once, and a
// failed start or an unload takes the driver away again with everything it
// held. One driver loads or unloads at a time.
#include "loader.h"

#include "io/irp.h"
#include "ntsim/text.h"
#include "state.h"
#include "teardown.h"
#include "thread.h"
#include "verifier.h"

#include <dlfcn.h>
#include <sys/stat.h>

namespace ntsim {

// The maps are keyed by the ASCII-lowercased name, so "Serial" and "SERIAL" find the same driver.
std::shared_ptr<DriverRecord> FindDriver(const Kernel::State& state, const std::string& name) {
    auto it = state.drivers.find(AsciiLower(name));
    return it != state.drivers.end() ? it->second : nullptr;
}

Status Kernel::LoadDriver(const std::string& name, const std::string& hostImagePath,
                          const std::u16string& serviceKeyPath) {
    // Held until the load is over, DriverEntry included. The kernel mutex is released between the
    // check for a duplicate and the insertion, and this lock keeps another load of the same name
    // from slipping in between.
    std::lock_guard loader(state_->loaderMutex);
    if (name.empty() || name.find('\\') != std::string::npos) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    // The path's byte lengths must fit a USHORT: 0x7FFE characters take 65532 bytes, or 65534 with
    // the terminator. One character more would make MaximumLength 65536, which wraps to 0.
    if (serviceKeyPath.size() > 0x7FFE) {
        return STATUS_INVALID_PARAMETER;
    }
    {
        std::lock_guard lock(state_->mutex);
        if (FindDriver(*state_, name)) {
            return kStatusImageAlreadyLoaded;
        }
    }
    struct stat info {};
    if (stat(hostImagePath.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    // RTLD_NOW makes an unresolved symbol fail here, where it can be reported, and not in the
    // middle of a later driver call. RTLD_LOCAL keeps one driver's symbols from resolving those of
    // images loaded after it.
    void* image = dlopen(hostImagePath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (image == nullptr) {
        std::lock_guard lock(state_->mutex);
        const char* why = dlerror();
        state_->lastLoadError = why != nullptr ? why : "the file cannot be loaded";
        return kStatusInvalidImageFormat;
    }
    auto entry = reinterpret_cast<PDRIVER_INITIALIZE>(dlsym(image, "DriverEntry"));
    if (entry == nullptr) {
        dlclose(image);
        std::lock_guard lock(state_->mutex);
        state_->lastLoadError = hostImagePath + " has no DriverEntry";
        return kStatusProcedureNotFound;
    }

    auto driver = std::make_shared<DriverRecord>();
    driver->name = name;
    driver->imagePath = hostImagePath;
    driver->image = image;
    driver->driverName = u"\\Driver\\" + Widen(name);
    driver->driverName.push_back(u'\0');
    driver->registryPath = serviceKeyPath;
    // The terminator is part of the buffer but not of Length: a path of 10 characters gives Length
    // 20 and MaximumLength 22. Buffer points into the record's own string, which must not be
    // changed or reallocated while the driver may read it.
    driver->registryPath.push_back(u'\0');
    driver->registryPathString.Length = static_cast<USHORT>(serviceKeyPath.size() * 2);
    driver->registryPathString.MaximumLength = static_cast<USHORT>(serviceKeyPath.size() * 2 + 2);
    driver->registryPathString.Buffer = reinterpret_cast<PWSTR>(driver->registryPath.data());
    driver->hardwareDatabaseText = u"\\Registry\\Machine\\HARDWARE\\DESCRIPTION\\System";
    driver->hardwareDatabaseText.push_back(u'\0');
    // The text already includes its terminator here, so one character is taken off before
    // doubling; DriverName below is measured the same way.
    driver->hardwareDatabase.Length =
        static_cast<USHORT>((driver->hardwareDatabaseText.size() - 1) * 2);
    driver->hardwareDatabase.MaximumLength = driver->hardwareDatabase.Length + 2;
    driver->hardwareDatabase.Buffer = reinterpret_cast<PWSTR>(driver->hardwareDatabaseText.data());

    DRIVER_OBJECT& object = driver->object;
    object.Type = 4;
    object.Size = sizeof(DRIVER_OBJECT);
    object.DriverStart = image;
    object.DriverName.Length = static_cast<USHORT>((driver->driverName.size() - 1) * 2);
    object.DriverName.MaximumLength = object.DriverName.Length + 2;
    object.DriverName.Buffer = reinterpret_cast<PWSTR>(driver->driverName.data());
    object.HardwareDatabase = &driver->hardwareDatabase;
    object.DriverInit = entry;
    // Filled before DriverEntry runs, so that a slot the driver leaves alone refuses the request
    // instead of holding a null pointer.
    for (PDRIVER_DISPATCH& routine : object.MajorFunction) {
        routine = InvalidDeviceRequest;
    }
    {
        std::lock_guard lock(state_->mutex);
        // Registered before DriverEntry, because CallingDriver finds the record through
        // driverObjects while the entry routine runs. Requests stay out until `started` is set.
        state_->drivers[AsciiLower(name)] = driver;
        state_->driverObjects[&driver->object] = driver;
    }

    StartCallLog(*state_, *driver);
    RecordCall(*state_, driver.get(), "DriverEntry");
    NTSTATUS status;
    {
        // The scope covers just the entry call, so that the teardown of a failed start does not
        // run in the driver's name.
        DriverScope scope(driver.get(), false, nullptr);
        status = entry(&driver->object, &driver->registryPathString);
    }
    if (NT_SUCCESS(status)) {
        driver->started = true;
        return status;
    }
    // A failed start: the driver is gone at once, without its unload routine.
    driver->unloading = true;
    // Teardown comes before dlclose, while the code that the driver's objects may point to is
    // still mapped.
    TearDownDriver(*state_, driver, "its failed start", true);
    dlclose(image);
    return status;
}

Status Kernel::UnloadDriver(const std::string& name) {
    std::lock_guard loader(state_->loaderMutex);
    std::shared_ptr<DriverRecord> driver;
    {
        std::lock_guard lock(state_->mutex);
        driver = FindDriver(*state_, name);
    }
    if (!driver) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    // Checked before `unloading` is set: a driver without an unload routine stays loaded and goes
    // on taking requests.
    if (driver->object.DriverUnload == nullptr) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // The order matters: refuse new requests, wait for those inside to leave, then run the unload
    // routine, take away what is left and close the image. The local shared pointer keeps the
    // record valid to the end, whatever the maps still hold.
    driver->unloading = true;
    WaitUntilIdle(*driver);
    RecordCall(*state_, driver.get(), "DriverUnload");
    {
        DriverScope scope(driver.get(), false, nullptr);
        driver->object.DriverUnload(&driver->object);
    }
    TearDownDriver(*state_, driver, "unload", true);
    dlclose(driver->image);
    return STATUS_SUCCESS;
}

bool Kernel::IsDriverLoaded(const std::string& name) const {
    std::lock_guard lock(state_->mutex);
    return FindDriver(*state_, name) != nullptr;
}

std::vector<DriverInfo> Kernel::Drivers() const {
    std::lock_guard lock(state_->mutex);
    std::vector<DriverInfo> drivers;
    // Ordered by the folded key, but reported with the name as it was given at load.
    for (const auto& [folded, driver] : state_->drivers) {
        drivers.push_back({driver->name, driver->imagePath, driver->poolBytes.load()});
    }
    return drivers;
}

std::string Kernel::LastLoadError() const {
    std::lock_guard lock(state_->mutex);
    return state_->lastLoadError;
}

// An unknown driver gives 0, the same as one that holds no pool.
uint64_t Kernel::PoolBytesInUse(const std::string& driverName) const {
    std::lock_guard lock(state_->mutex);
    std::shared_ptr<DriverRecord> driver = FindDriver(*state_, driverName);
    return driver ? driver->poolBytes.load() : 0;
}

} // namespace ntsim

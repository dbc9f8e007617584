// The machine's kernel as the host drives it: booting, loading and
// unloading drivers, the I/O manager's open, device control and close, and
// the verifier that watches the drivers while they run.
#include "kernel_state.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/stat.h>

namespace ntsim {

namespace {

std::atomic<Kernel*> currentKernel{nullptr};
thread_local ThreadContext threadContext;

constexpr NTSTATUS kStatusPending = 0x00000103;
constexpr size_t kMappingRegionBytes = size_t{1} << 30;
constexpr size_t kPageSize = 4096;
// Larger transfers than this get no system buffer.
constexpr uint32_t kMaximumSystemBuffer = 16u << 20;
// Transfers up to this size use a buffer on the caller's stack.
constexpr uint32_t kSmallSystemBuffer = 256;

std::string Hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

const char* MajorName(UCHAR major) {
    switch (major) {
        case IRP_MJ_CREATE:
            return "IRP_MJ_CREATE";
        case IRP_MJ_CLOSE:
            return "IRP_MJ_CLOSE";
        case IRP_MJ_DEVICE_CONTROL:
            return "IRP_MJ_DEVICE_CONTROL";
        default:
            return "IRP_MJ_?";
    }
}

bool IsError(NTSTATUS status) {
    return (static_cast<uint32_t>(status) >> 30) == 3;
}

void Leave(DriverRecord& driver) {
    if (driver.inFlight.fetch_sub(1) == 1 && driver.unloading.load()) {
        std::lock_guard lock(driver.idleMutex);
        driver.idle.notify_all();
    }
}

// Admits one request to the driver behind the device; false when the
// driver does not run (not yet started, unloading) or the device is gone.
bool Enter(DeviceRecord& device) {
    DriverRecord& driver = *device.driver;
    driver.inFlight.fetch_add(1);
    if (!driver.started.load() || driver.unloading.load() || device.deleted.load()) {
        Leave(driver);
        return false;
    }
    return true;
}

void WaitUntilIdle(DriverRecord& driver) {
    std::unique_lock lock(driver.idleMutex);
    driver.idle.wait(lock, [&] { return driver.inFlight.load() == 0; });
}

void PrepareFrame(IrpFrame& frame, DeviceRecord& device, File* file, UCHAR major) {
    std::memset(&frame, 0, sizeof frame);
    frame.irp.Type = 6;
    frame.irp.Size = sizeof(IRP);
    frame.irp.StackCount = 1;
    frame.irp.CurrentLocation = 1;
    frame.irp.IoStatus.Status = kStatusPending;
    frame.irp.Tail.Overlay.CurrentStackLocation = &frame.stack;
    frame.stack.MajorFunction = major;
    frame.stack.DeviceObject = device.object;
    frame.stack.FileObject = file;
}

// Hands a prepared request to the driver's dispatch routine and checks what
// came back. The result is the status the caller sees.
NTSTATUS CallDriver(Kernel::State& state, DeviceRecord& device, IrpFrame& frame,
                    uint32_t outputLength) {
    DriverRecord& driver = *device.driver;
    UCHAR major = frame.stack.MajorFunction;
    PDRIVER_DISPATCH routine = driver.object.MajorFunction[major];
    if (routine == nullptr) {
        routine = InvalidDeviceRequest;
    }
    NTSTATUS returned;
    {
        DriverScope scope(&driver, major == IRP_MJ_DEVICE_CONTROL, &frame);
        returned = routine(device.object, &frame.irp);
    }

    bool overReported = major == IRP_MJ_DEVICE_CONTROL && frame.completions > 0 &&
                        NT_SUCCESS(frame.completedStatus) &&
                        frame.irp.IoStatus.Information > outputLength;
    bool statusDiffers = frame.completions > 0 && returned != frame.completedStatus;
    if (frame.completions != 1 || statusDiffers || overReported) {
        // Only a misbehaving driver pays for the words.
        std::string what = driver.name + ": " + MajorName(major) + " request";
        if (major == IRP_MJ_DEVICE_CONTROL) {
            what += " " + Hex(frame.stack.Parameters.DeviceIoControl.IoControlCode);
        }
        if (frame.completions == 0) {
            AddViolation(state, what + " returned " + Hex(returned) + " without being completed");
        } else if (frame.completions > 1) {
            AddViolation(state,
                         what + " was completed " + std::to_string(frame.completions) + " times");
        }
        if (statusDiffers) {
            AddViolation(state, what + " returned " + Hex(returned) + " but completed with " +
                                    Hex(frame.completedStatus));
        }
        if (overReported) {
            AddViolation(state,
                         what + " reported " + std::to_string(frame.irp.IoStatus.Information) +
                             " bytes for an output buffer of " + std::to_string(outputLength));
        }
    }

    NTSTATUS status = frame.completions > 0 ? frame.completedStatus : returned;
    if (status == kStatusPending) {
        // No request stays pending on this machine.
        status = STATUS_UNSUCCESSFUL;
    }
    return status;
}

void SendClose(Kernel::State& state, File& file) {
    DeviceRecord& device = *file.device;
    if (Enter(device)) {
        IrpFrame frame;
        PrepareFrame(frame, device, &file, IRP_MJ_CLOSE);
        CallDriver(state, device, frame, 0);
        Leave(*device.driver);
    }
    std::lock_guard lock(state.mutex);
    --device.openFiles;
}

// Ends one request on the file; the last one out of a closed file sends
// its close.
void FinishRequest(Kernel::State& state, File& file) {
    bool sendClose = false;
    {
        std::lock_guard lock(file.mutex);
        --file.inFlight;
        if (file.inFlight == 0 && file.closing && !file.closeSent) {
            file.closeSent = true;
            sendClose = true;
        }
    }
    if (sendClose) {
        SendClose(state, file);
    }
}

std::shared_ptr<DriverRecord> FindDriver(const Kernel::State& state, const std::string& name) {
    std::string folded;
    for (char c : name) {
        folded += static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
    }
    auto it = state.drivers.find(folded);
    return it != state.drivers.end() ? it->second : nullptr;
}

std::string FoldAscii(const std::string& name) {
    std::string folded;
    for (char c : name) {
        folded += static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
    }
    return folded;
}

// Resolves an object name through links to a device (kernel mutex held).
std::shared_ptr<DeviceRecord> ResolveDevice(const Kernel::State& state, std::u16string name) {
    for (int depth = 0; depth < 16; ++depth) {
        auto it = state.objects.find(FoldName(name));
        if (it == state.objects.end()) {
            return nullptr;
        }
        if (!it->second.symbolicLink) {
            return it->second.device;
        }
        name = it->second.target;
    }
    return nullptr;
}

// Takes away everything a driver still holds once it is gone: after a
// failed start or an unload. `when` names the moment for the verifier's
// findings; `report` false at shutdown, where leftovers are no fault.
void TearDownDriver(Kernel::State& state, const std::shared_ptr<DriverRecord>& driver,
                    const std::string& when, bool report) {
    std::vector<std::string> left;
    {
        std::lock_guard lock(state.mutex);
        // Devices and their names.
        for (auto it = state.deviceObjects.begin(); it != state.deviceObjects.end();) {
            if (it->second->driver == driver) {
                left.push_back("the device " + (it->second->name.empty()
                                                    ? std::string("(unnamed)")
                                                    : Narrow(it->second->name)));
                it->second->deleted = true;
                it = state.deviceObjects.erase(it);
            } else {
                ++it;
            }
        }
        for (auto it = state.objects.begin(); it != state.objects.end();) {
            if (it->second.owner == driver ||
                (it->second.device && it->second.device->driver == driver)) {
                if (it->second.symbolicLink) {
                    left.push_back("the symbolic link " + Narrow(it->second.name));
                }
                it = state.objects.erase(it);
            } else {
                ++it;
            }
        }
        driver->object.DeviceObject = nullptr;
        // Claims.
        for (auto it = state.claims.begin(); it != state.claims.end();) {
            if (it->owner == driver.get()) {
                char text[96];
                std::snprintf(text, sizeof text, "a claim of 0x%llX-0x%llX",
                              static_cast<unsigned long long>(it->claim.start),
                              static_cast<unsigned long long>(it->claim.start + it->claim.length -
                                                              (it->claim.length ? 1 : 0)));
                left.push_back(text);
                it = state.claims.erase(it);
            } else {
                ++it;
            }
        }
        RefreshClaimedPorts(state, driver.get());
        // Error-log packets never handed back.
        for (auto it = state.errorLogBlocks.begin(); it != state.errorLogBlocks.end();) {
            if (it->second.driver == driver) {
                left.push_back("an error-log entry that was never written");
                std::free(it->first);
                it = state.errorLogBlocks.erase(it);
            } else {
                ++it;
            }
        }
        state.driverObjects.erase(&driver->object);
        state.drivers.erase(FoldAscii(driver->name));
    }
    // Pool.
    {
        std::lock_guard lock(state.poolMutex);
        size_t blocks = 0;
        uint64_t bytes = 0;
        for (auto it = state.pool.begin(); it != state.pool.end();) {
            if (it->second.owner == driver.get()) {
                ++blocks;
                bytes += it->second.size;
                std::free(it->first);
                it = state.pool.erase(it);
            } else {
                ++it;
            }
        }
        if (blocks != 0) {
            left.push_back(std::to_string(blocks) + " pool block(s) of " + std::to_string(bytes) +
                           " bytes");
        }
        driver->poolBytes = 0;
    }
    ReleaseMappingsOf(state, driver.get(), &left);

    if (report) {
        for (const std::string& thing : left) {
            AddViolation(state, driver->name + ": " + thing + " was left after " + when);
        }
    }
}

} // namespace

// ---------------------------------------------------------------------------
// Helpers shared by the modules.

ThreadContext& CurrentThread() {
    return threadContext;
}

DriverScope::DriverScope(DriverRecord* driver, bool deviceControl, IrpFrame* frame)
    : saved_(threadContext) {
    threadContext.driver = driver;
    threadContext.inDeviceControl = deviceControl;
    threadContext.frame = frame;
}

DriverScope::~DriverScope() {
    threadContext = saved_;
}

DeviceRecord::~DeviceRecord() {
    std::free(storage);
}

File::~File() {
    // Dropped without CloseFile: close it now, while its machine lives.
    if (!closeSent && inFlight == 0 && device && state != nullptr &&
        KernelAccess::Current() == state) {
        closeSent = true;
        SendClose(*state, *this);
    }
}

std::u16string FoldName(const std::u16string& name) {
    std::u16string folded = name;
    for (char16_t& c : folded) {
        if (c >= u'A' && c <= u'Z') {
            c = static_cast<char16_t>(c - u'A' + u'a');
        }
    }
    return folded;
}

std::string Narrow(const std::u16string& text) {
    std::string narrow;
    for (char16_t c : text) {
        narrow += c <= 0xFF ? static_cast<char>(c) : '?';
    }
    return narrow;
}

std::u16string Widen(const std::string& text) {
    std::u16string wide;
    for (char c : text) {
        wide += static_cast<char16_t>(static_cast<unsigned char>(c));
    }
    return wide;
}

bool ReadCountedString(const UNICODE_STRING* string, std::u16string* text) {
    if (string == nullptr || (string->Length & 1) != 0 ||
        (string->Length != 0 && string->Buffer == nullptr)) {
        return false;
    }
    text->resize(string->Length / 2);
    std::memcpy(text->data(), string->Buffer, string->Length);
    return true;
}

std::string DriverNameOf(const DriverRecord* driver) {
    return driver != nullptr ? driver->name : std::string("kernel");
}

void AddViolation(Kernel::State& state, const std::string& sentence) {
    std::lock_guard lock(state.violationMutex);
    state.violations.push_back(sentence);
}

bool FaultFires(Kernel::State& state, Fault service) {
    if (!state.anyFaults.load(std::memory_order_relaxed)) {
        return false;
    }
    std::lock_guard lock(state.faultMutex);
    auto it = state.faults.find(service);
    if (it == state.faults.end()) {
        return false;
    }
    bool fires = false;
    for (auto countdown = it->second.begin(); countdown != it->second.end();) {
        if (--*countdown <= 0) {
            fires = true;
            countdown = it->second.erase(countdown);
        } else {
            ++countdown;
        }
    }
    if (it->second.empty()) {
        state.faults.erase(it);
        state.anyFaults = !state.faults.empty();
    }
    return fires;
}

NTSTATUS NTAPI InvalidDeviceRequest(PDEVICE_OBJECT, PIRP Irp) {
    Irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

// ---------------------------------------------------------------------------
// The machine.

Kernel::Kernel(BoardDescription board) : state_(std::make_unique<State>(std::move(board))) {
    state_->kernel = this;
    void* region = mmap(nullptr, kMappingRegionBytes, PROT_NONE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (region != MAP_FAILED) {
        state_->region = static_cast<uint8_t*>(region);
        state_->regionPages = kMappingRegionBytes / kPageSize;
        state_->freePages[0] = state_->regionPages;
    }

    // The keys every NT machine has.
    for (const char* key :
         {"\\Registry\\Machine\\HARDWARE\\DESCRIPTION\\System", "\\Registry\\Machine\\SOFTWARE",
          "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\System"}) {
        state_->registry.CreateKey(key);
    }

    // The claims of drivers outside the machine's own, such as the serial port's.
    for (const ForeignClaim& foreign : state_->board.description().foreignClaims) {
        ClaimRecord record{};
        record.claim = {
            foreign.owner,
            foreign.interfaceType,
            foreign.busNumber,
            static_cast<uint8_t>(foreign.memorySpace ? CmResourceTypeMemory : CmResourceTypePort),
            CmResourceShareDriverExclusive,
            static_cast<uint16_t>(foreign.memorySpace ? CM_RESOURCE_PORT_MEMORY
                                                      : CM_RESOURCE_PORT_IO),
            foreign.start,
            foreign.length};
        uint32_t space = foreign.memorySpace ? 0 : 1;
        uint64_t translated = 0;
        record.translated = state_->board.Translate(foreign.interfaceType, foreign.busNumber,
                                                    foreign.start, &space, &translated);
        record.memorySpace = space != 1;
        record.translatedStart = translated;
        state_->claims.push_back(record);
    }

    Kernel* expected = nullptr;
    if (!currentKernel.compare_exchange_strong(expected, this)) {
        std::fprintf(stderr, "ntsim: a second Kernel was booted while another one lives\n");
        std::abort();
    }
}

Kernel::~Kernel() {
    std::vector<std::shared_ptr<DriverRecord>> drivers;
    {
        std::lock_guard lock(state_->mutex);
        for (const auto& [name, driver] : state_->drivers) {
            drivers.push_back(driver);
        }
    }
    for (const auto& driver : drivers) {
        driver->unloading = true;
        WaitUntilIdle(*driver);
        if (driver->object.DriverUnload != nullptr) {
            DriverScope scope(driver.get(), false, nullptr);
            driver->object.DriverUnload(&driver->object);
        }
        TearDownDriver(*state_, driver, "shutdown", false);
        dlclose(driver->image);
    }
    {
        std::lock_guard lock(state_->poolMutex);
        for (const auto& [block, info] : state_->pool) {
            std::free(block);
        }
        state_->pool.clear();
    }
    for (const auto& [block, info] : state_->errorLogBlocks) {
        std::free(block);
    }
    state_->errorLogBlocks.clear();
    if (state_->region != nullptr) {
        munmap(state_->region, kMappingRegionBytes);
    }
    currentKernel = nullptr;
}

Kernel* Kernel::Current() {
    return currentKernel.load();
}

Registry& Kernel::registry() {
    return state_->registry;
}

Board& Kernel::board() {
    return state_->board;
}

EventLog& Kernel::eventLog() {
    return state_->eventLog;
}

// ---------------------------------------------------------------------------
// Drivers.

Status Kernel::LoadDriver(const std::string& name, const std::string& hostImagePath,
                          const std::u16string& serviceKeyPath) {
    std::lock_guard loader(state_->loaderMutex);
    if (name.empty() || name.find('\\') != std::string::npos) {
        return STATUS_OBJECT_NAME_INVALID;
    }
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
    driver->registryPath.push_back(u'\0');
    driver->registryPathString.Length = static_cast<USHORT>(serviceKeyPath.size() * 2);
    driver->registryPathString.MaximumLength = static_cast<USHORT>(serviceKeyPath.size() * 2 + 2);
    driver->registryPathString.Buffer = reinterpret_cast<PWSTR>(driver->registryPath.data());
    driver->hardwareDatabaseText = u"\\Registry\\Machine\\HARDWARE\\DESCRIPTION\\System";
    driver->hardwareDatabaseText.push_back(u'\0');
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
    for (PDRIVER_DISPATCH& routine : object.MajorFunction) {
        routine = InvalidDeviceRequest;
    }
    {
        std::lock_guard lock(state_->mutex);
        state_->drivers[FoldAscii(name)] = driver;
        state_->driverObjects[&driver->object] = driver;
    }

    NTSTATUS status;
    {
        DriverScope scope(driver.get(), false, nullptr);
        status = entry(&driver->object, &driver->registryPathString);
    }
    if (NT_SUCCESS(status)) {
        driver->started = true;
        return status;
    }
    // A failed start: the driver is gone at once, without its unload routine.
    driver->unloading = true;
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
    if (driver->object.DriverUnload == nullptr) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    driver->unloading = true;
    WaitUntilIdle(*driver);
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
    for (const auto& [folded, driver] : state_->drivers) {
        drivers.push_back({driver->name, driver->imagePath, driver->poolBytes.load()});
    }
    return drivers;
}

std::string Kernel::LastLoadError() const {
    std::lock_guard lock(state_->mutex);
    return state_->lastLoadError;
}

// ---------------------------------------------------------------------------
// The I/O manager.

Status Kernel::OpenFile(const std::u16string& name, uint32_t access, FileRef* file) {
    if (file == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    file->reset();
    std::u16string path = name;
    // "\??\" is the DOS device directory under its short name.
    if (path.size() >= 4 && path.compare(0, 4, u"\\??\\") == 0) {
        path = u"\\DosDevices\\" + path.substr(4);
    }
    if (path.empty() || path[0] != u'\\') {
        return STATUS_OBJECT_NAME_INVALID;
    }

    std::shared_ptr<DeviceRecord> device;
    {
        std::lock_guard lock(state_->mutex);
        device = ResolveDevice(*state_, path);
        if (!device) {
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        if (device->exclusive && device->openFiles > 0) {
            return STATUS_ACCESS_DENIED;
        }
        ++device->openFiles;
    }

    auto opened = std::make_shared<File>();
    opened->state = state_.get();
    opened->device = device;
    opened->access = access;

    NTSTATUS status = STATUS_NO_SUCH_DEVICE;
    if (Enter(*device)) {
        IrpFrame frame;
        PrepareFrame(frame, *device, opened.get(), IRP_MJ_CREATE);
        status = CallDriver(*state_, *device, frame, 0);
        Leave(*device->driver);
    }
    if (!NT_SUCCESS(status)) {
        // The driver refused: no file, and no close will follow.
        opened->closeSent = true;
        std::lock_guard lock(state_->mutex);
        --device->openFiles;
        return status;
    }
    *file = std::move(opened);
    return status;
}

DeviceControlResult Kernel::DeviceControl(const FileRef& file, uint32_t ioControlCode,
                                          const void* input, uint32_t inputLength, void* output,
                                          uint32_t outputLength) {
    if (!file || file->state != state_.get()) {
        return {STATUS_INVALID_HANDLE, 0};
    }
    File& opened = *file;
    {
        std::lock_guard lock(opened.mutex);
        if (opened.closing) {
            return {STATUS_INVALID_HANDLE, 0};
        }
        ++opened.inFlight;
    }
    DeviceControlResult result{STATUS_SUCCESS, 0};
    do {
        // The code's required-access bits against the access of the open.
        uint32_t required = (ioControlCode >> 14) & 3;
        if (((required & 2) && !(opened.access & kFileWriteData)) ||
            ((required & 1) && !(opened.access & kFileReadData))) {
            result.status = STATUS_ACCESS_DENIED;
            break;
        }
        if ((input == nullptr && inputLength != 0) || (output == nullptr && outputLength != 0)) {
            result.status = STATUS_ACCESS_VIOLATION;
            break;
        }
        uint32_t bufferLength = inputLength > outputLength ? inputLength : outputLength;
        if (bufferLength > kMaximumSystemBuffer) {
            result.status = STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
        alignas(16) uint8_t small[kSmallSystemBuffer];
        uint8_t* buffer = small;
        std::unique_ptr<uint8_t, decltype(&std::free)> large(nullptr, &std::free);
        if (bufferLength > kSmallSystemBuffer) {
            large.reset(static_cast<uint8_t*>(std::malloc(bufferLength)));
            if (!large) {
                result.status = STATUS_INSUFFICIENT_RESOURCES;
                break;
            }
            buffer = large.get();
        }
        if (inputLength != 0) {
            std::memcpy(buffer, input, inputLength);
        }
        // What the input does not fill reads as zeros, never as old data.
        if (bufferLength > inputLength) {
            std::memset(buffer + inputLength, 0, bufferLength - inputLength);
        }

        DeviceRecord& device = *opened.device;
        if (!Enter(device)) {
            result.status = STATUS_NO_SUCH_DEVICE;
            break;
        }
        IrpFrame frame;
        PrepareFrame(frame, device, &opened, IRP_MJ_DEVICE_CONTROL);
        frame.irp.AssociatedIrp.SystemBuffer = bufferLength != 0 ? buffer : nullptr;
        frame.irp.UserBuffer = output;
        frame.stack.Parameters.DeviceIoControl.OutputBufferLength = outputLength;
        frame.stack.Parameters.DeviceIoControl.InputBufferLength = inputLength;
        frame.stack.Parameters.DeviceIoControl.IoControlCode = ioControlCode;
        result.status = CallDriver(*state_, device, frame, outputLength);
        Leave(*device.driver);

        // Errors copy nothing back; success and warnings copy the first
        // Information bytes, never more than the caller's buffer holds.
        if (!IsError(result.status)) {
            ULONG_PTR information = frame.irp.IoStatus.Information;
            result.information =
                static_cast<uint32_t>(information < outputLength ? information : outputLength);
            if (result.information != 0) {
                std::memcpy(output, buffer, result.information);
            }
        }
    } while (false);
    FinishRequest(*state_, opened);
    return result;
}

void Kernel::CloseFile(FileRef& file) {
    if (!file) {
        return;
    }
    FileRef held = std::move(file);
    file.reset();
    if (held->state != state_.get()) {
        return;
    }
    bool sendClose = false;
    {
        std::lock_guard lock(held->mutex);
        if (held->closing) {
            return;
        }
        held->closing = true;
        if (held->inFlight == 0 && !held->closeSent) {
            held->closeSent = true;
            sendClose = true;
        }
    }
    if (sendClose) {
        SendClose(*state_, *held);
    }
}

bool Kernel::ObjectExists(const std::u16string& name) const {
    std::lock_guard lock(state_->mutex);
    return state_->objects.count(FoldName(name)) != 0;
}

int Kernel::OpenFileCount(const std::u16string& name) const {
    std::lock_guard lock(state_->mutex);
    std::shared_ptr<DeviceRecord> device = ResolveDevice(*state_, name);
    return device ? device->openFiles : 0;
}

std::vector<ObjectInfo> Kernel::Objects() const {
    std::lock_guard lock(state_->mutex);
    std::vector<ObjectInfo> objects;
    for (const auto& [folded, entry] : state_->objects) {
        std::string owner;
        if (entry.owner) {
            owner = entry.owner->name;
        } else if (entry.device) {
            owner = entry.device->driver->name;
        }
        objects.push_back({entry.name, entry.symbolicLink, entry.target, owner});
    }
    return objects;
}

// ---------------------------------------------------------------------------
// Claims, faults, verifier.

std::vector<ResourceClaim> Kernel::Claims() const {
    std::lock_guard lock(state_->mutex);
    std::vector<ResourceClaim> claims;
    for (const ClaimRecord& record : state_->claims) {
        claims.push_back(record.claim);
    }
    return claims;
}

void Kernel::InjectFault(Fault service, int nth) {
    std::lock_guard lock(state_->faultMutex);
    state_->faults[service].push_back(nth < 1 ? 1 : nth);
    state_->anyFaults = true;
}

void Kernel::ClearFaults() {
    std::lock_guard lock(state_->faultMutex);
    state_->faults.clear();
    state_->anyFaults = false;
}

std::vector<std::string> Kernel::Violations() const {
    std::lock_guard lock(state_->violationMutex);
    return state_->violations;
}

void Kernel::ClearViolations() {
    std::lock_guard lock(state_->violationMutex);
    state_->violations.clear();
}

uint64_t Kernel::PoolBytesInUse(const std::string& driverName) const {
    std::lock_guard lock(state_->mutex);
    std::shared_ptr<DriverRecord> driver = FindDriver(*state_, driverName);
    return driver ? driver->poolBytes.load() : 0;
}

} // namespace ntsim

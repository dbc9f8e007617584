/*
 * Installation steps: each opens what it needs and closes it again before it
 * returns, also when it fails.
 */
#include "install.h"

#include <string.h>

#include "console.h"
#include "errors.h"

namespace zelsetup {

namespace {

// Carries out the installation steps against the service control manager, the device and the
// registry, and turns a failed Win32 call into a Status for the caller to test. The manager handle
// from OpenServiceManager goes to RemoveDriverService and then to CreateDriverService, in that
// order because a service name can exist only once. The registry steps open their key through
// CreateKey, pass it to the value setters and stop at the first failure, while RegistryKey closes
// the key on every return path.
class RegistryKey {
public:
    RegistryKey() = default;
    ~RegistryKey() {
        if (key_ != nullptr) {
            RegCloseKey(key_);
        }
    }
    // A copy would close the same key a second time.
    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;
    // For an API that fills in the handle. A key already held is not closed first, so use it on a
    // fresh object.
    HKEY* receive() { return &key_; }
    HKEY get() const { return key_; }

private:
    HKEY key_ = nullptr;
};

Status RaiseServiceError(DWORD code, uint32_t location) {
    return Status::Raise(Exception(SystemErrorText(code), 0, location));
}

// The exception type decides what follows: WriteRegistry in main.cpp reports an ERegistryError and
// lets the run go on, while an error from RaiseServiceError ends it with exit code 1.
Status RaiseRegistryError(LSTATUS result, uint32_t location) {
    return Status::Raise(
        ERegistryError(SystemErrorText(static_cast<DWORD>(result)), result, location));
}

// Creates or opens a key below HKEY_LOCAL_MACHINE for writing.
Status CreateKey(const char* keyPath, RegistryKey& key, uint32_t location) {
    // The class parameter is a pointer to non-const characters, so a string literal cannot be
    // passed directly.
    char emptyClass[] = "";
    DWORD disposition = 0;
    const LSTATUS result =
        RegCreateKeyExA(HKEY_LOCAL_MACHINE, keyPath, 0, emptyClass, REG_OPTION_NON_VOLATILE,
                        KEY_ALL_ACCESS, nullptr, key.receive(), &disposition);
    // After a failure the handle is set back to null, so that the destructor has nothing to close.
    if (result != ERROR_SUCCESS) {
        *key.receive() = nullptr;
        return RaiseRegistryError(result, location);
    }
    return Status::Success();
}

} // namespace

Text TrimMessageEnd(Text text) {
    while (!text.Empty()) {
        // Unsigned, so that letters above 127 do not turn negative and get cut off as control
        // characters. "Access is denied.\r\n" loses the line feed, the carriage return and the
        // full stop, leaving "Access is denied".
        const auto last = static_cast<unsigned char>(text.Back());
        if (last > ' ' && last != '.' && last != 127) {
            break;
        }
        text.PopBack();
    }
    return text;
}

Text SystemErrorText(DWORD code) {
    char buffer[256];
    // No arguments are supplied, so inserts such as %1 must stay in the text unprocessed. A
    // message too long for the buffer makes the call fail, which gives an empty text.
    const DWORD length =
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                       MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), buffer, sizeof buffer, nullptr);
    if (length == 0 || length >= sizeof buffer) {
        return Text();
    }
    return TrimMessageEnd(Text(std::string_view(buffer, length)));
}

Result<SC_HANDLE> OpenServiceManager() {
    const SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (manager == nullptr) {
        const DWORD error = GetLastError();
        if (error == ERROR_ACCESS_DENIED) {
            return Status::Exit(2);
        }
        return RaiseServiceError(error, CodeLocation(&OpenServiceManager));
    }
    // The caller now owns the handle and must close it; Run does so through its guard.
    return manager;
}

Status CheckDriverStopped() {
    const HANDLE device =
        CreateFileA(kDevicePath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    // Opening the device is the probe. Success means the driver answers, so the handle is closed
    // at once and control falls through to the message below.
    if (device != INVALID_HANDLE_VALUE) {
        CloseHandle(device);
    } else if (GetLastError() == ERROR_FILE_NOT_FOUND) {
        return Status::Success();
    }
    // Any other refusal means that the device exists: the driver runs, or
    // another program holds its only handle.
    Text running("Error: ");
    running += kServiceName;
    running += " is already running.";
    WriteLine(running.View());
    WriteLine("If you want to reconfigure it, please shut it down first by typing");
    WriteLine("");
    Text command("   NET STOP ");
    command += UpperCase(kServiceName).View();
    WriteLine(command.View());
    WriteLine("");
    return Status::Exit(1);
}

Status RemoveDriverService(SC_HANDLE manager, const char* serviceName) {
    const ServiceHandle service(OpenServiceA(manager, serviceName, SERVICE_ALL_ACCESS));
    if (service.get() == nullptr) {
        const DWORD error = GetLastError();
        // Nothing to remove counts as success, so a first installation takes the same path as a
        // reconfiguration.
        if (error == ERROR_SERVICE_DOES_NOT_EXIST) {
            return Status::Success();
        }
        return RaiseServiceError(error, CodeLocation(&RemoveDriverService));
    }
    // A stopped service refuses the stop request; that is of no interest here.
    SERVICE_STATUS status{};
    ControlService(service.get(), SERVICE_CONTROL_STOP, &status);
    // Deletion only marks the entry, which disappears once its last handle is closed. The handle
    // held here closes on return, before CreateDriverService asks for the same name.
    if (!DeleteService(service.get())) {
        return RaiseServiceError(GetLastError(), CodeLocation(&RemoveDriverService));
    }
    return Status::Success();
}

Status CreateDriverService(SC_HANDLE manager, const char* serviceName, const char* imagePath,
                           DWORD startType) {
    // The name serves as both service name and display name. The trailing nulls leave out load
    // group, tag, dependencies, account and password.
    const ServiceHandle service(CreateServiceA(
        manager, serviceName, serviceName, SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER, startType,
        SERVICE_ERROR_NORMAL, imagePath, nullptr, nullptr, nullptr, nullptr, nullptr));
    if (service.get() == nullptr) {
        return RaiseServiceError(GetLastError(), CodeLocation(&CreateDriverService));
    }
    return Status::Success();
}

// Has to run after RemoveDriverService, because the range key lies below the service's own key and
// goes away with it.
Status WriteRangeConfig(const char* keyPath, int32_t busType, int32_t busNr, int32_t base,
                        int32_t length) {
    RegistryKey key;
    Status status = CreateKey(keyPath, key, CodeLocation(&WriteRangeConfig));
    // The values in order; the first failure ends the step.
    const struct {
        const char* name;
        uint32_t value;
    } values[] = {
        {"BusType", static_cast<uint32_t>(busType)},
        {"BusNr", static_cast<uint32_t>(busNr)},
        {"Base", static_cast<uint32_t>(base)},
        {"Length", static_cast<uint32_t>(length)},
        // The installer always configures the bus's port space.
        {"Mapping", 1},
    };
    // The status of CreateKey is tested before the first write, so a key that could not be opened
    // gets no values. Negative numbers keep their bit pattern: -1 is stored as 0xFFFFFFFF.
    for (const auto& entry : values) {
        if (!status.Succeeded()) {
            break;
        }
        status = SetDWordValue(key.get(), entry.name, entry.value);
    }
    return status;
}

Status WriteEventLogSource() {
    RegistryKey key;
    Status status = CreateKey(kEventLogSourceKeyPath, key, CodeLocation(&WriteEventLogSource));
    if (status.Succeeded()) {
        // Error, warning and information events.
        status = SetDWordValue(key.get(), "TypesSupported", 7);
    }
    if (status.Succeeded()) {
        // The list contains %SystemRoot%, which readers expand only in a value of the expandable
        // type.
        status = SetExpandStringValue(key.get(), "EventMessageFile", kMessageFileList);
    }
    return status;
}

Status SetDWordValue(HKEY key, const char* name, uint32_t value) {
    // REG_DWORD data are stored with the lowest byte first: 0x300 becomes 00 03 00 00.
    const BYTE data[4] = {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8),
                          static_cast<BYTE>(value >> 16), static_cast<BYTE>(value >> 24)};
    const LSTATUS result = RegSetValueExA(key, name, 0, REG_DWORD, data, sizeof data);
    if (result != ERROR_SUCCESS) {
        return RaiseRegistryError(result, CodeLocation(&SetDWordValue));
    }
    return Status::Success();
}

// The length comes from strlen, so the text must not be null and must end in a zero.
Status SetExpandStringValue(HKEY key, const char* name, const char* text) {
    // The data carry the terminating zero.
    const LSTATUS result =
        RegSetValueExA(key, name, 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(text),
                       static_cast<DWORD>(strlen(text) + 1));
    if (result != ERROR_SUCCESS) {
        return RaiseRegistryError(result, CodeLocation(&SetExpandStringValue));
    }
    return Status::Success();
}

// Also reached after a reported registry error, since WriteRegistry turns that into success.
void ShowCompletion() {
    Text complete("Installation complete. Please be sure that the driver (");
    complete += kServiceName;
    complete += ".sys) is in";
    WriteLine(complete.View());
    WriteLine("the \".....\\system32\\drivers\" directory. To start the driver, type");
    WriteLine("");
    Text command("   NET START ");
    command += UpperCase(kServiceName).View();
    WriteLine(command.View());
    WriteLine("");
    WriteLine("If you want Windows NT to start the driver automatically, set its");
    WriteLine("Startup mode in the Control Panel \"Devices\" applet to \"Automatic\".");
    WriteLine("");
    WriteLine("If the driver should fail to start, look for the reason in Event Viewer.");
}

} // namespace zelsetup

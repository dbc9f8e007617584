/*
 * Installation steps: each opens what it needs and closes it again before it
 * returns, also when it fails.
 */
#include "install.h"

#include "console.h"
#include "errors.h"

namespace zelsetup {

namespace {

// Closes a service or manager handle when the step that opened it ends.
class ServiceHandle {
public:
    explicit ServiceHandle(SC_HANDLE handle) : handle_(handle) {}
    ~ServiceHandle() {
        if (handle_ != nullptr) {
            CloseServiceHandle(handle_);
        }
    }
    ServiceHandle(const ServiceHandle&) = delete;
    ServiceHandle& operator=(const ServiceHandle&) = delete;
    SC_HANDLE get() const { return handle_; }

private:
    SC_HANDLE handle_;
};

class RegistryKey {
public:
    RegistryKey() = default;
    ~RegistryKey() {
        if (key_ != nullptr) {
            RegCloseKey(key_);
        }
    }
    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;
    HKEY* receive() { return &key_; }
    HKEY get() const { return key_; }

private:
    HKEY key_ = nullptr;
};

[[noreturn]] void RaiseServiceError(DWORD code, uint32_t location) {
    throw Exception(SystemErrorText(code), 0, location);
}

[[noreturn]] void RaiseRegistryError(LSTATUS result, uint32_t location) {
    throw ERegistryError(SystemErrorText(static_cast<DWORD>(result)), result, location);
}

// Creates or opens a key below HKEY_LOCAL_MACHINE for writing.
void CreateKey(const char* keyPath, RegistryKey& key, uint32_t location) {
    char emptyClass[] = "";
    DWORD disposition = 0;
    const LSTATUS result =
        RegCreateKeyExA(HKEY_LOCAL_MACHINE, keyPath, 0, emptyClass, REG_OPTION_NON_VOLATILE,
                        KEY_ALL_ACCESS, nullptr, key.receive(), &disposition);
    if (result != ERROR_SUCCESS) {
        *key.receive() = nullptr;
        RaiseRegistryError(result, location);
    }
}

} // namespace

std::string TrimMessageEnd(std::string text) {
    while (!text.empty()) {
        const auto last = static_cast<unsigned char>(text.back());
        if (last > ' ' && last != '.' && last != 127) {
            break;
        }
        text.pop_back();
    }
    return text;
}

std::string SystemErrorText(DWORD code) {
    char buffer[256];
    const DWORD length =
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                       MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), buffer, sizeof buffer, nullptr);
    if (length == 0 || length >= sizeof buffer) {
        return std::string();
    }
    return TrimMessageEnd(std::string(buffer, length));
}

SC_HANDLE OpenServiceManager() {
    const SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (manager == nullptr) {
        const DWORD error = GetLastError();
        if (error == ERROR_ACCESS_DENIED) {
            throw ProgramExit{2};
        }
        RaiseServiceError(error, CodeLocation(&OpenServiceManager));
    }
    return manager;
}

void CheckDriverStopped() {
    const HANDLE device =
        CreateFileA(kDevicePath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    if (device != INVALID_HANDLE_VALUE) {
        CloseHandle(device);
    } else if (GetLastError() == ERROR_FILE_NOT_FOUND) {
        return;
    }
    // Any other refusal means that the device exists: the driver runs, or
    // another program holds its only handle.
    WriteLine(std::string("Error: ") + kServiceName + " is already running.");
    WriteLine("If you want to reconfigure it, please shut it down first by typing");
    WriteLine("");
    WriteLine("   NET STOP " + UpperCase(kServiceName));
    WriteLine("");
    throw ProgramExit{1};
}

void RemoveDriverService(SC_HANDLE manager, const char* serviceName) {
    const ServiceHandle service(OpenServiceA(manager, serviceName, SERVICE_ALL_ACCESS));
    if (service.get() == nullptr) {
        const DWORD error = GetLastError();
        if (error == ERROR_SERVICE_DOES_NOT_EXIST) {
            return;
        }
        RaiseServiceError(error, CodeLocation(&RemoveDriverService));
    }
    // A stopped service refuses the stop request; that is of no interest here.
    SERVICE_STATUS status{};
    ControlService(service.get(), SERVICE_CONTROL_STOP, &status);
    if (!DeleteService(service.get())) {
        RaiseServiceError(GetLastError(), CodeLocation(&RemoveDriverService));
    }
}

void CreateDriverService(SC_HANDLE manager, const char* serviceName, const char* imagePath,
                         DWORD startType) {
    const ServiceHandle service(CreateServiceA(
        manager, serviceName, serviceName, SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER, startType,
        SERVICE_ERROR_NORMAL, imagePath, nullptr, nullptr, nullptr, nullptr, nullptr));
    if (service.get() == nullptr) {
        RaiseServiceError(GetLastError(), CodeLocation(&CreateDriverService));
    }
}

void WriteRangeConfig(const char* keyPath, int32_t busType, int32_t busNr, int32_t base,
                      int32_t length) {
    RegistryKey key;
    CreateKey(keyPath, key, CodeLocation(&WriteRangeConfig));
    SetDWordValue(key.get(), "BusType", static_cast<uint32_t>(busType));
    SetDWordValue(key.get(), "BusNr", static_cast<uint32_t>(busNr));
    SetDWordValue(key.get(), "Base", static_cast<uint32_t>(base));
    SetDWordValue(key.get(), "Length", static_cast<uint32_t>(length));
    // The installer always configures the bus's port space.
    SetDWordValue(key.get(), "Mapping", 1);
}

void WriteEventLogSource() {
    RegistryKey key;
    CreateKey(kEventLogSourceKeyPath, key, CodeLocation(&WriteEventLogSource));
    // Error, warning and information events.
    SetDWordValue(key.get(), "TypesSupported", 7);
    SetExpandStringValue(key.get(), "EventMessageFile", kMessageFileList);
}

void SetDWordValue(HKEY key, const char* name, uint32_t value) {
    const BYTE data[4] = {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8),
                          static_cast<BYTE>(value >> 16), static_cast<BYTE>(value >> 24)};
    const LSTATUS result = RegSetValueExA(key, name, 0, REG_DWORD, data, sizeof data);
    if (result != ERROR_SUCCESS) {
        RaiseRegistryError(result, CodeLocation(&SetDWordValue));
    }
}

void SetExpandStringValue(HKEY key, const char* name, const std::string& text) {
    // The data carry the terminating zero.
    const LSTATUS result =
        RegSetValueExA(key, name, 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                       static_cast<DWORD>(text.size() + 1));
    if (result != ERROR_SUCCESS) {
        RaiseRegistryError(result, CodeLocation(&SetExpandStringValue));
    }
}

void ShowCompletion() {
    WriteLine(std::string("Installation complete. Please be sure that the driver (") +
              kServiceName + ".sys) is in");
    WriteLine("the \".....\\system32\\drivers\" directory. To start the driver, type");
    WriteLine("");
    WriteLine("   NET START " + UpperCase(kServiceName));
    WriteLine("");
    WriteLine("If you want Windows NT to start the driver automatically, set its");
    WriteLine("Startup mode in the Control Panel \"Devices\" applet to \"Automatic\".");
    WriteLine("");
    WriteLine("If the driver should fail to start, look for the reason in Event Viewer.");
}

} // namespace zelsetup
